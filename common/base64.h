#pragma once

// Base64 (RFC 4648) in its two alphabets: the standard one ("+/", padded with
// "=") of minisign files, stored protected secrets, the page's raw bytes,
// HTTP Basic credentials and WebSocket accept keys; and the URL-safe one
// ("-_", no padding) of PKCE values and JWTs.
//
// Decoding follows one rule for both alphabets. The text holds only the
// alphabet's 64 characters and its padding: no white space or line breaks,
// no characters of the other alphabet. "=" appears only as padding, at the
// end, exactly as many as the length needs (none, one or two), and a length
// of 4n+1 never decodes. The bits the last character carries beyond the
// bytes are zero, so every byte string has one text. Padding is required in
// standard text (its length is a multiple of 4) and optional in URL-safe
// text, which JWT issuers send both ways. Empty text is zero bytes.
// Anything else is refused whole: no prefix is decoded.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvid::common {

// Standard alphabet, with padding.
std::string base64_encode(std::string_view bytes);
std::string base64_encode(std::span<const std::uint8_t> bytes);
// URL-safe alphabet, without padding.
std::string base64url_encode(std::string_view bytes);
std::string base64url_encode(std::span<const std::uint8_t> bytes);

// The bytes, or none for text that breaks the rule above.
std::optional<std::string> base64_decode(std::string_view text);
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace corvid::common
