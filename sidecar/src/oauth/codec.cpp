#include "oauth/codec.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <array>
#include <cstdlib>

#include "common/json_limits.h"

namespace corvid::sidecar::oauth {

namespace {

constexpr std::string_view url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view std_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode_with(std::string_view bytes, std::string_view alphabet, bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 0) return out;
    const unsigned v = (at(i) << 16) | (rest == 2 ? at(i + 1) << 8 : 0);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
    return out;
}

}  // namespace

std::string base64url_encode(std::string_view bytes) { return encode_with(bytes, url_alphabet, false); }

std::string base64_encode(std::string_view bytes) { return encode_with(bytes, std_alphabet, true); }

std::optional<std::string> base64url_decode(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    unsigned acc = 0;
    int bits = 0;
    for (char c : text) {
        const auto pos = url_alphabet.find(c);
        if (pos == std::string_view::npos) return std::nullopt;
        acc = (acc << 6) | static_cast<unsigned>(pos);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return out;
}

std::string random_urlsafe(std::size_t bytes) {
    std::string raw(bytes, '\0');
    // Without the system's generator there is no safe value to hand out.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1) std::abort();
    return base64url_encode(raw);
}

// 48 bytes make exactly 64 base64url characters, all of them unreserved.
std::string new_code_verifier() { return random_urlsafe(48); }

std::string s256_challenge(std::string_view verifier) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
    return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string form_escape(std::string_view text) { return boost::urls::encode(text, boost::urls::unreserved_chars); }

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
        if (!value.is_object()) return std::nullopt;
        return value;
    };
    auto header = part(token.substr(0, first));
    auto payload = part(token.substr(first + 1, second - first - 1));
    if (!header || !payload) return std::nullopt;
    return JwtParts{std::move(*header), std::move(*payload)};
}

}  // namespace corvid::sidecar::oauth
