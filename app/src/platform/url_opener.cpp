/*
 * Hands a URI to GIO's default-app launch and turns a failure into an error result, using GIO's
 * message when one is given and a fixed text otherwise.
 */
#include "platform/url_opener.h"

#include <gio/gio.h>

namespace corvid::platform {

Result<void> open_uri_with_default_app(const std::string& uri) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
    std::string text = error != nullptr && error->message != nullptr ? error->message : "could not open the URL";
    if (error != nullptr) g_error_free(error);
    return make_error(std::move(text));
}

}  // namespace corvid::platform
