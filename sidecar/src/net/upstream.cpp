/*
 * Turns an absolute http or https URL into an Upstream and renders its origin and Host header
 * back. parse_upstream lowercases the scheme, rejects any other scheme or an empty host, and
 * supplies the scheme's default port when none is given; host_header drops that default port
 * again.
 */
#include "net/upstream.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "common/text.h"

namespace corvid::sidecar::net {

std::string Upstream::host_header() const {
    // Ports are compared as text: https with "443" gives just the host, and with "8443" it gives
    // host:8443.
    bool default_port = (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
    return default_port ? host : host + ":" + port;
}

std::string Upstream::origin() const { return scheme + "://" + host_header(); }

std::optional<Upstream> parse_upstream(std::string_view url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return std::nullopt;
    Upstream up;
    up.scheme = common::ascii_lower(parsed->scheme());
    if (up.scheme != "http" && up.scheme != "https") return std::nullopt;
    up.host = std::string(parsed->encoded_host_address());
    if (up.host.empty()) return std::nullopt;
    up.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port())
                                                            : (up.scheme == "https" ? "443" : "80");
    up.path = std::string(parsed->encoded_path());
    up.query = parsed->has_query() ? std::string(parsed->encoded_query()) : "";
    return up;
}

}  // namespace corvid::sidecar::net
