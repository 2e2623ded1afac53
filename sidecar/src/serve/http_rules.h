#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvid::sidecar {

// Compares a presented token with the current one in time that does not
// depend on where they differ. An empty current token matches nothing.
bool token_matches(std::string_view presented, std::string_view current);

// The origins whose pages may post to /inject: the app's own page (WebKitGTK
// sends "corvid://localhost" for it) and those listed, comma-separated, in
// CRVD_INJECT_ORIGINS (a development server's page, tests).
std::vector<std::string> inject_origins(const std::optional<std::string>& extra);

// The checks on an unauthenticated POST /inject, before its body is read.
struct InjectRequest {
    std::optional<std::string> origin;
    std::optional<std::string> content_type;
    std::optional<std::string> host;
};

// Empty when the request may go on; else why it is refused.
std::optional<std::string> check_inject(const InjectRequest& req, const std::vector<std::string>& origins,
                                        unsigned short port);

// Whether a connection may post records to /inject, from the OS user of the
// process at its other end (none when it could not be found): empty when it
// may, else why not (403). A store takes records only from its own user.
std::optional<std::string> check_inject_user(std::optional<unsigned> peer_uid, unsigned own_uid);

// Whether `origin` is one of `origins` (exact match).
bool origin_allowed(const std::optional<std::string>& origin, const std::vector<std::string>& origins);

// `application/json`, with or without parameters, in any letter case.
bool is_json_content_type(std::string_view content_type);

}  // namespace corvid::sidecar
