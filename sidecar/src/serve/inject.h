#pragma once

// POST /inject, the one endpoint without a token: the page posts records
// here, and so do our capture processes. Because there is no token, its
// head is checked before its body is read: the content type, the origin
// and the host (see http_rules.h).

#include <optional>

#include "serve/server.h"

namespace corvid::sidecar::serve {

// The answer to an /inject request from its head alone: a preflight's, or
// a refusal. None when its body may be read.
std::optional<Response> inject_head_answer(const Request& head, const ServeOptions& options);

// Lets an allowed origin's page read the answer.
void allow_origin(Response& res, const Request& req, const ServeOptions& options);

// Every error answer of serve's sessions: with the CORS headers of the
// origins' allow list (allow_origin), so that a page of an allowed origin can
// read why, and one of any other origin gets none.
Response error_answer(http::status status, std::string_view message, const Request& req, const ServeOptions& options);

awaitable<Response> handle_inject(Server& server, const Request& req, const Target& target);

}  // namespace corvid::sidecar::serve
