/*
 * Decides what an incoming proxy request may do and where it goes. upstream_target checks a
 * request target and reduces it to an origin-form target, join_target places that under the
 * upstream's path and query, and upstream_url composes the result into an absolute URL.
 * check_proxy_client and check_peer_user gate each request by its Host and Origin headers and by
 * the OS user at the other end, and lends_token asks for that same user before the token is
 * attached. is_hop_by_hop and rewrite_endpoint shape what is passed on; rewrite_endpoint points
 * SSE endpoint URLs on the upstream origin back at the proxy.
 */
#include "capture/proxy_rules.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <fmt/format.h>

#include <array>

#include "common/text.h"

namespace corvid::sidecar {

namespace {

// localhost, 127.0.0.0/8 or ::1, as a URL names its host.
bool is_loopback_host(const boost::urls::url_view& u) {
    switch (u.host_type()) {
        case boost::urls::host_type::ipv4: return u.host_ipv4_address().to_bytes()[0] == 127;
        case boost::urls::host_type::ipv6: return u.host_ipv6_address().is_loopback();
        // The whole host must equal localhost, ignoring case, so "localhost.evil.example" fails.
        case boost::urls::host_type::name: return common::ascii_iequals(u.encoded_host(), "localhost");
        default: return false;
    }
}

bool is_proxy_host(std::string_view host, unsigned short port) {
    const std::string p = std::to_string(port);
    for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
        // The length test comes first so that both substr calls and the ':' index fall inside
        // host.
        if (host.size() == name.size() + 1 + p.size() && common::ascii_iequals(host.substr(0, name.size()), name) &&
            host[name.size()] == ':' && host.substr(name.size() + 1) == p) {
            return true;
        }
    }
    return false;
}

}  // namespace

Result<std::string> upstream_target(const Upstream& up, std::string_view incoming, unsigned short proxy_port) {
    if (incoming.starts_with("//")) {
        // A path that reads as an authority wherever it is joined to a URL.
        return make_error("the request target must not start with \"//\"");
    }
    // An origin-form target must match Boost.URL's origin-form grammar before it is joined;
    // join_target carries its query along.
    if (!incoming.empty() && incoming.front() == '/') {
        if (!boost::urls::parse_origin_form(incoming)) return make_error("malformed request target");
        return join_target(up, incoming);
    }
    auto absolute = boost::urls::parse_absolute_uri(incoming);
    if (!absolute) return make_error("the request target must start with \"/\"");
    const std::string authority(absolute->encoded_authority());
    // The absolute form is taken only when it is http to this proxy's own authority with no
    // userinfo, so it can never steer the request to another host. The scheme is compared
    // lower-cased.
    if (common::ascii_lower(absolute->scheme()) != "http" || absolute->has_userinfo() ||
        !is_proxy_host(authority, proxy_port)) {
        return make_error(fmt::format("the request target names another host ({})", authority));
    }
    std::string origin_form(absolute->encoded_path());
    if (origin_form.empty()) origin_form = "/";
    if (absolute->has_query()) origin_form += "?" + std::string(absolute->encoded_query());
    return join_target(up, origin_form);
}

std::string upstream_url(const Upstream& up, std::string_view target) {
    boost::urls::url u;
    // Each part is set through boost::urls::url, which encodes and places it, so nothing in the
    // target can alter the host.
    u.set_scheme(up.scheme);
    u.set_encoded_host_address(up.host);
    // The port is written only when the Host header form differs from the bare host. As the tests
    // show, "h:8080" differs, while an https upstream on 443 gives just the host.
    if (up.host_header() != up.host) u.set_port(up.port);
    // The target is split at its first '?'. The query is set only when a '?' exists, so a target
    // without one gets no empty query.
    auto q = target.find('?');
    u.set_encoded_path(target.substr(0, q));
    if (q != std::string_view::npos) u.set_encoded_query(target.substr(q + 1));
    return std::string(u.buffer());
}

std::optional<std::string> check_proxy_client(const std::optional<std::string>& origin,
                                              const std::optional<std::string>& host, unsigned short proxy_port,
                                              const std::vector<std::string>& own_origins) {
    // A missing Host is refused too and is reported as an empty name.
    if (!host || !is_proxy_host(*host, proxy_port)) {
        return fmt::format("host '{}' is not this proxy", host.value_or(""));
    }
    // With Host matched, a request without Origin (a local program) passes.
    if (!origin) return std::nullopt;
    // Own origins pass only on an exact string match.
    for (const auto& own : own_origins) {
        if (*origin == own) return std::nullopt;
    }
    auto parsed = boost::urls::parse_absolute_uri(*origin);
    if (parsed) {
        const std::string scheme = common::ascii_lower(parsed->scheme());
        const bool bare = !parsed->has_userinfo() && parsed->encoded_path().empty() && !parsed->has_query();
        if ((scheme == "http" || scheme == "https") && bare && is_loopback_host(*parsed)) return std::nullopt;
    }
    return fmt::format("origin '{}' may not use this proxy", *origin);
}

std::optional<std::string> check_peer_user(std::optional<unsigned> peer_uid, unsigned own_uid) {
    // An unknown peer user is refused rather than let through.
    if (!peer_uid) return std::string("cannot tell which user this connection comes from");
    if (*peer_uid != own_uid) return fmt::format("user {} may not use this proxy", *peer_uid);
    return std::nullopt;
}

bool lends_token(const TokenAsk& ask, unsigned own_uid) {
    // All four must hold: no Authorization, no Origin, a known peer uid, and that uid equal to
    // own_uid.
    return !ask.has_authorization && !ask.has_origin && ask.peer_uid && *ask.peer_uid == own_uid;
}

std::string join_target(const Upstream& up, std::string_view incoming) {
    // With no '?', find gives npos and substr keeps the whole target as the path.
    std::string_view in_path = incoming.substr(0, incoming.find('?'));
    std::string_view in_query;
    if (auto q = incoming.find('?'); q != std::string_view::npos) in_query = incoming.substr(q + 1);
    if (in_path.empty()) in_path = "/";

    std::string_view base = up.path;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string path;
    if (base.empty()) {
        path = in_path;
    } else if (in_path == base || (in_path.size() > base.size() && in_path.substr(0, base.size()) == base &&
                                   in_path[base.size()] == '/')) {
        path = in_path;
    } else if (in_path == "/") {
        // Here up.path is used unstripped, so an upstream "/mcp/" turns "/" into "/mcp/".
        path = up.path;
    } else {
        // For example, base "/v1/mcp" plus "/messages" gives "/v1/mcp/messages".
        path = std::string(base) + std::string(in_path);
    }
    // An incoming query replaces the upstream's whole; the two are never merged.
    std::string_view query = in_query.empty() ? std::string_view(up.query) : in_query;
    if (!query.empty()) path += "?" + std::string(query);
    return path;
}

bool is_hop_by_hop(std::string_view name) {
    static constexpr std::array<std::string_view, 9> hop = {
        "connection", "keep-alive",        "proxy-connection", "proxy-authenticate", "proxy-authorization", "te",
        "trailer",    "transfer-encoding", "upgrade",
    };
    // Names are compared ignoring case, so "Transfer-Encoding" matches.
    for (auto h : hop) {
        if (common::ascii_iequals(h, name)) return true;
    }
    return false;
}

std::string rewrite_endpoint(std::string_view data, const Upstream& up, std::string_view proxy_origin) {
    // Anything not an absolute URI, such as a relative "/messages?sessionId=abc", is returned
    // unchanged.
    auto parsed = boost::urls::parse_absolute_uri(data);
    if (!parsed) return std::string(data);
    Upstream there;
    there.scheme = common::ascii_lower(parsed->scheme());
    there.host = std::string(parsed->encoded_host_address());
    // A missing or empty port takes the scheme default (443 for https, 80 otherwise), matching how
    // up.port is filled, e.g. "443" for an https upstream.
    there.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port())
                                                               : (there.scheme == "https" ? "443" : "80");
    // Only an endpoint on the very upstream origin is rewritten: same lower-cased scheme, host
    // ignoring case, and port as text.
    if (there.scheme != up.scheme || !common::ascii_iequals(there.host, up.host) || there.port != up.port)
        return std::string(data);
    std::string rest(parsed->encoded_resource());  // path, query and fragment
    // The encoded path, query and fragment are appended to the proxy origin untouched.
    return std::string(proxy_origin) + rest;
}

}  // namespace corvid::sidecar
