#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/upstream.h"

namespace corvid::sidecar {

using net::Upstream;
using net::parse_upstream;

// The upstream target for an incoming origin-form target. The client was
// pointed at the proxy with the upstream's path and without its query, so:
// an incoming path that already starts with the upstream path goes as it is;
// "/" stands for the upstream path itself; any other path is put after the
// upstream path. The incoming query is kept, or else the upstream's own.
std::string join_target(const Upstream& up, std::string_view incoming_target);

// Hop-by-hop headers, which a proxy never passes on.
bool is_hop_by_hop(std::string_view name);

// The value of an SSE `endpoint` event, with an absolute URL on the
// upstream's origin rewritten to the proxy's; anything else as it is.
std::string rewrite_endpoint(std::string_view data, const Upstream& up, std::string_view proxy_origin);

}  // namespace corvid::sidecar
