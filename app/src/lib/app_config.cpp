/*
 * Turns the compile-time constants into the AppContext record and derives the window's start URI
 * and the page's origin from it. Two built-in texts can fail to parse, the development URL and the
 * version, and build_app_context throws std::logic_error if either does. start_uri and app_origin
 * read only dev_url and the first window's content, so they need a configuration with at least one
 * window.
 */
#include "lib/app_config.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <stdexcept>

#include "common/paths.h"
#include "common/text.h"
#include "lib/csp.h"

namespace corvid::lib {

std::optional<std::string> url_origin(std::string_view url) {
    auto u = boost::urls::parse_uri(url);
    if (!u || !u->has_authority() || u->encoded_host().empty()) return std::nullopt;
    std::string scheme = common::ascii_lower(u->scheme());
    std::string origin = fmt::format("{}://{}", scheme, std::string(u->encoded_host()));
    if (u->has_port()) {
        const bool default_port = (scheme == "http" && u->port() == "80") || (scheme == "https" && u->port() == "443");
        if (!default_port) origin += ":" + std::string(u->port());
    }
    // The host is lowered here as well, after scheme, host and port have been joined.
    return common::ascii_lower(origin);
}

AppContext build_app_context() {
    AppContext ctx;
    AppConfiguration& c = ctx.config;
    c.product_name = std::string(product_name);
    c.version = std::string(app_version);
    c.identifier = std::string(common::app_identifier);

    WindowDefinition w;
    w.label = std::string(main_window_label);
    w.title = c.product_name;
    w.content = "index.html";
    w.width = 1200;
    w.height = 800;
    w.min_width = 1000;
    w.min_height = 700;
    c.windows.push_back(std::move(w));

    c.security_policy = std::string(security_policy);
    // The development URL must yield an origin, because app_origin depends on that in a
    // development build.
    if (!url_origin(dev_url_text)) throw std::logic_error("the development address is not a URL");
    c.dev_url = std::string(dev_url_text);
    c.frontend_dir = "../dist";
    c.bundle_icons = {"icons/icon.ico", "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png"};
    c.external_binaries = {"binaries/corvid-sidecar"};
    // A build without a feed has no address to list.
    nlohmann::json endpoints = nlohmann::json::array();
    // If update_endpoint is empty, endpoints stays an empty array, but the pubkey is stored either
    // way.
    if (!update_endpoint.empty()) endpoints.push_back(std::string(update_endpoint));
    c.service_settings = {{"updater", {{"endpoints", std::move(endpoints)}, {"pubkey", std::string(update_pubkey)}}}};

    auto version = parse_semver(c.version);
    if (!version) throw std::logic_error("the version is not a semantic version");
    ctx.package = PackageDescription{c.product_name, *version, "", "", std::string(package_name)};

    ctx.window_icon = window_icon();
    ctx.permissions = &page_permissions();
    ctx.page = &embedded_page();
    return ctx;
}

std::string start_uri(const AppConfiguration& config, bool dev_build) {
    if (dev_build) return config.dev_url;
    return fmt::format("{}://{}/{}", page_scheme, page_host, config.windows.front().content);
}

std::string app_origin(const AppConfiguration& config, bool dev_build) {
    // A start URI without an origin gives an empty string instead of nullopt.
    return url_origin(start_uri(config, dev_build)).value_or("");
}

}  // namespace corvid::lib
