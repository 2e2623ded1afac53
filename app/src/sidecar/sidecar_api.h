/*
 * Builds loopback URLs for the serve sidecar's HTTP API and attaches the auth token to a request
 * under the protocol's auth header.
 */
#pragma once

// Requests to the serve sidecar's HTTP API on 127.0.0.1.

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/http_client.h"
#include "common/sidecar_protocol.h"

namespace corvid::supervisor {

// "http://127.0.0.1:{port}{path}".
inline std::string sidecar_url(std::uint16_t port, std::string_view path) {
    return fmt::format("http://127.0.0.1:{}{}", port, path);
}

// Appends rather than replaces, so a second call leaves two auth headers.
inline void with_auth_header(common::HttpRequest& request, const std::string& token) {
    request.headers.emplace_back(sidecar_protocol::auth_header, token);
}

}  // namespace corvid::supervisor
