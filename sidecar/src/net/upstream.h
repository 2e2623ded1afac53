#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvid::sidecar::net {

// Where a proxied request goes: the upstream's scheme, host and port, and
// the path and query of its URL.
struct Upstream {
    std::string scheme;  // "http" or "https"
    std::string host;
    std::string port;
    std::string path;                 // as given, "" when the URL has none
    std::string query;                // without "?", "" when none
    std::string origin() const;       // scheme://host[:port] as a client names it
    std::string host_header() const;  // host[:port], the port only when not the default
};

// Reads an http or https URL; none when it is not one.
std::optional<Upstream> parse_upstream(std::string_view url);

}  // namespace corvid::sidecar::net
