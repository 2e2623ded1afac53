#include "capture/proxy_rules.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <array>
#include <cctype>

namespace corvid::sidecar {

namespace {

bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::string join_target(const Upstream& up, std::string_view incoming) {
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
        path = up.path;
    } else {
        path = std::string(base) + std::string(in_path);
    }
    std::string_view query = in_query.empty() ? std::string_view(up.query) : in_query;
    if (!query.empty()) path += "?" + std::string(query);
    return path;
}

bool is_hop_by_hop(std::string_view name) {
    static constexpr std::array<std::string_view, 9> hop = {
        "connection", "keep-alive", "proxy-connection", "proxy-authenticate", "proxy-authorization",
        "te", "trailer", "transfer-encoding", "upgrade",
    };
    for (auto h : hop) {
        if (iequal(h, name)) return true;
    }
    return false;
}

std::string rewrite_endpoint(std::string_view data, const Upstream& up, std::string_view proxy_origin) {
    auto parsed = boost::urls::parse_absolute_uri(data);
    if (!parsed) return std::string(data);
    Upstream there;
    there.scheme = lower(parsed->scheme());
    there.host = std::string(parsed->encoded_host_address());
    there.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port())
                                                               : (there.scheme == "https" ? "443" : "80");
    if (there.scheme != up.scheme || !iequal(there.host, up.host) || there.port != up.port) return std::string(data);
    std::string rest(parsed->encoded_resource());  // path, query and fragment
    return std::string(proxy_origin) + rest;
}

}  // namespace corvid::sidecar
