#pragma once

#include <optional>
#include <string_view>

#include "serve/server.h"

namespace corvid::sidecar::serve {

// Who may call a route: the holder of the token, anyone within the rules
// of /inject (see inject.h), or the browser (`open`: no token, no body; the
// route itself says what it accepts).
enum class Access { token, inject, open };

struct Route {
    std::string_view path;  // exact, or a prefix when it ends with '/'
    Access access;
    std::optional<http::verb> method;  // the one it takes (else 405); none: any
    awaitable<Response> (*handle)(Server& server, const Request& req, const Target& target);
    // Its answer may wait long (for a shared run): a client that hangs up
    // meanwhile is let go at once, its wait cancelled.
    bool waits = false;
};

// The route for a path; none for a path no route takes (404, once the
// token has been checked).
const Route* find_route(std::string_view path);

}  // namespace corvid::sidecar::serve
