#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

#include "net/upstream.h"

namespace corvid::sidecar {

using net::parse_upstream;
using net::Upstream;

// The upstream target for an incoming origin-form target. The client was
// pointed at the proxy with the upstream's path and without its query, so:
// an incoming path that already starts with the upstream path goes as it is;
// "/" stands for the upstream path itself; any other path is put after the
// upstream path. The incoming query is kept, or else the upstream's own.
std::string join_target(const Upstream& up, std::string_view incoming_target);

// The origin-form target to send upstream for an incoming request target,
// or why the target is refused (400): an origin-form target must start with
// "/", and an absolute-form one must name this proxy (http, 127.0.0.1,
// localhost or [::1], on `proxy_port`); its path and query are then used.
Result<std::string> upstream_target(const Upstream& up, std::string_view incoming_target, unsigned short proxy_port);

// The absolute URL of `target` (an origin-form target) on the upstream,
// composed as a URL, never by joining texts.
std::string upstream_url(const Upstream& up, std::string_view target);

// Whether a request may use the proxy, from its Host and Origin headers:
// empty when it may, else why not (403). Host must be 127.0.0.1:P,
// localhost:P or [::1]:P; an Origin, when present, must be a loopback one
// (http or https on localhost, 127.0.0.0/8 or [::1], any port) or one of
// `own_origins` (the app's page). No Origin (a local program) passes.
std::optional<std::string> check_proxy_client(const std::optional<std::string>& origin,
                                              const std::optional<std::string>& host, unsigned short proxy_port,
                                              const std::vector<std::string>& own_origins);

// Whether a connection may use the proxy, from the OS user of the process
// at its other end (none when it could not be found): empty when it may,
// else why not (403). The proxy serves the user who started it: another
// user's requests are neither forwarded nor recorded.
std::optional<std::string> check_peer_user(std::optional<unsigned> peer_uid, unsigned own_uid);

// Whether a forwarded request gets the OAuth token (proxy mode): only when
// it carries no Authorization of its own and no Origin (AI clients send
// none; a browser sends one on every cross-origin POST), and comes from a
// process of our own user.
struct TokenAsk {
    bool has_authorization = false;
    bool has_origin = false;
    std::optional<unsigned> peer_uid;
};
bool lends_token(const TokenAsk& ask, unsigned own_uid);

// Hop-by-hop headers, which a proxy never passes on.
bool is_hop_by_hop(std::string_view name);

// The value of an SSE `endpoint` event, with an absolute URL on the
// upstream's origin rewritten to the proxy's; anything else as it is.
std::string rewrite_endpoint(std::string_view data, const Upstream& up, std::string_view proxy_origin);

}  // namespace corvid::sidecar
