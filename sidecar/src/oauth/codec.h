#pragma once

// The small encodings of an OAuth 2.0 client: random values, PKCE's S256
// challenge, base64url, form bodies and the unverified parts of a JWT.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"

namespace corvid::sidecar::oauth {

// base64url without padding (RFC 4648 §5), read with or without it, and
// standard base64 for HTTP Basic credentials.
using common::base64_encode;
using common::base64url_decode;
using common::base64url_encode;

// `bytes` random bytes from the system's generator, as base64url text.
std::string random_urlsafe(std::size_t bytes);

// A PKCE verifier: 64 characters of the unreserved set (RFC 7636 §4.1).
std::string new_code_verifier();
// BASE64URL(SHA256(verifier)), the S256 challenge (RFC 7636 §4.2).
std::string s256_challenge(std::string_view verifier);

// Percent-encodes all but ALPHA, DIGIT and "-._~", so the text reads back
// the same in a query and in an application/x-www-form-urlencoded body.
std::string form_escape(std::string_view text);
// name=value pairs joined with "&", each side escaped.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields);

// The decoded header and payload of a JWT (JWS compact form), without any
// check of its signature; none when the text is not one.
struct JwtParts {
    nlohmann::json header;
    nlohmann::json payload;
};
std::optional<JwtParts> decode_jwt(std::string_view token);

}  // namespace corvid::sidecar::oauth
