#pragma once

// The OAuth routes: the debugger's configure, status, refresh and clear
// (behind the token), and the callback the browser comes back to (without
// it: only the pending authorization's state opens it).

#include "serve/server.h"

namespace corvid::sidecar::serve {

awaitable<Response> oauth_configure(Server& server, const Request& req, const Target& target);
awaitable<Response> oauth_status(Server& server, const Request& req, const Target& target);
awaitable<Response> oauth_refresh(Server& server, const Request& req, const Target& target);
awaitable<Response> oauth_clear(Server& server, const Request& req, const Target& target);
awaitable<Response> oauth_callback(Server& server, const Request& req, const Target& target);

}  // namespace corvid::sidecar::serve
