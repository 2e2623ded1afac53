/*
 * Decides whether a request to the sidecar passes its checks. Tokens are compared in constant
 * time. The origins that may post to /inject are the app's own page plus any listed in a
 * comma-separated string. An /inject request is refused by its origin, Host or Content-Type, and a
 * connection is refused when it comes from another OS user. Each check returns a reason when it
 * refuses and an empty optional when the request may go on.
 */
#include "serve/http_rules.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include <algorithm>

#include "common/text.h"

namespace corvid::sidecar {

bool token_matches(std::string_view presented, std::string_view current) {
    // CRYPTO_memcmp needs equal lengths, so sizes are compared first. An empty current token
    // refuses every presented one, so an unset token lets nothing through.
    if (current.empty() || presented.size() != current.size()) return false;
    return CRYPTO_memcmp(presented.data(), current.data(), current.size()) == 0;
}

std::vector<std::string> inject_origins(const std::optional<std::string>& extra) {
    std::vector<std::string> out = {"corvid://localhost"};
    if (extra) {
        std::string_view rest = *extra;
        while (!rest.empty()) {
            auto comma = rest.find(',');
            auto item = common::trim_blanks(rest.substr(0, comma));
            if (!item.empty()) out.emplace_back(item);
            // With no comma left, the item just taken was the last, so rest empties and the loop
            // ends.
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    }
    return out;
}

bool origin_allowed(const std::optional<std::string>& origin, const std::vector<std::string>& origins) {
    return origin && std::find(origins.begin(), origins.end(), *origin) != origins.end();
}

std::optional<std::string> check_inject_user(std::optional<unsigned> peer_uid, unsigned own_uid) {
    if (!peer_uid) return std::string("cannot tell which user this connection comes from");
    if (*peer_uid != own_uid) return fmt::format("user {} may not post records here", *peer_uid);
    return std::nullopt;
}

bool is_json_content_type(std::string_view content_type) {
    // Parameters after ';' are dropped first, so "application/json; charset=utf-8" compares as
    // "application/json".
    return common::ascii_iequals(common::trim_blanks(content_type.substr(0, content_type.find(';'))),
                                 "application/json");
}

std::optional<std::string> check_inject(const InjectRequest& req, const std::vector<std::string>& origins,
                                        unsigned short port) {
    // A request with no Origin header passes this step; only an origin that is present must be in
    // the list.
    if (req.origin && !origin_allowed(req.origin, origins)) {
        return fmt::format("origin '{}' may not inject traces", *req.origin);
    }
    const std::string with_port[] = {fmt::format("127.0.0.1:{}", port), fmt::format("localhost:{}", port)};
    if (!req.host || std::none_of(std::begin(with_port), std::end(with_port),
                                  [&](const std::string& h) { return common::ascii_iequals(*req.host, h); })) {
        return fmt::format("host '{}' is not this sidecar", req.host.value_or(""));
    }
    if (!req.content_type || !is_json_content_type(*req.content_type)) {
        return "Content-Type must be application/json";
    }
    return std::nullopt;
}

}  // namespace corvid::sidecar
