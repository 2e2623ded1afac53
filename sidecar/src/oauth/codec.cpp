/*
 * Turns OAuth client values into text and back: random bytes and SHA-256 digests become base64url,
 * form fields become percent-escaped name=value pairs, and a JWT's first two segments become JSON
 * objects. The functions keep no state; random_urlsafe feeds new_code_verifier, and form_escape
 * feeds form_body.
 */
#include "oauth/codec.h"

#include <openssl/sha.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <array>

#include "common/random.h"

#include "common/json_limits.h"

namespace corvid::sidecar::oauth {

// Unpadded base64url of n bytes is ceil(4n/3) characters, so 32 bytes give 43 characters.
std::string random_urlsafe(std::size_t bytes) {
    std::string raw(bytes, '\0');
    common::random_bytes(raw.data(), raw.size());
    return base64url_encode(raw);
}

// 48 bytes make exactly 64 base64url characters, all of them unreserved.
std::string new_code_verifier() { return random_urlsafe(48); }

std::string s256_challenge(std::string_view verifier) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    // The verifier's bytes are hashed exactly as given; the 32-byte digest encodes to 43
    // characters.
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
    return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string form_escape(std::string_view text) { return boost::urls::encode(text, boost::urls::unreserved_chars); }

// An empty list gives "". The separator goes before every pair but the first, and duplicate names
// are kept in their order.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        out += form_escape(name);
        out += '=';
        out += form_escape(value);
    }
    return out;
}

// Exactly two dots are required: none, one, or three or more give none. The third segment is never
// decoded, so it may hold anything or be empty.
std::optional<JwtParts> decode_jwt(std::string_view token) {
    const auto first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
    auto part = [](std::string_view text) -> std::optional<nlohmann::json> {
        auto bytes = base64url_decode(text);
        if (!bytes) return std::nullopt;
        // Shown on the status page: a part nested too deep counts as none.
        auto value = corvid::json::parse_or_discarded(*bytes);
        // Arrays and scalars are refused along with unparsable text, so both parts are always JSON
        // objects.
        if (!value.is_object()) return std::nullopt;
        return value;
    };
    auto header = part(token.substr(0, first));
    auto payload = part(token.substr(first + 1, second - first - 1));
    if (!header || !payload) return std::nullopt;
    return JwtParts{std::move(*header), std::move(*payload)};
}

}  // namespace corvid::sidecar::oauth
