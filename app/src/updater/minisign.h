#pragma once

// Signatures in minisign's format over Ed25519 (libsodium): the public key
// (a comment line naming the key id, then "Ed", the 8-byte key id and the
// 32-byte key in base64) and the .minisig text (a comment line, the
// signature line, "trusted comment: …" and the global signature over the
// signature and the trusted comment). Both of minisign's signature kinds:
// "Ed" over the file itself and "ED" over its BLAKE2b-512 hash.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvid::updater {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// The key file's two lines; the comment's last word must name the key id
// in hexadecimal as minisign prints it (a little-endian number).
Result<PublicKey> parse_public_key(std::string_view text);

// The built-in form: the key file's text in base64.
Result<PublicKey> decode_public_key(std::string_view base64);

// Whether `file` was signed by `key` with exactly this trusted comment.
// Failures say what did not match.
Result<void> verify_file(const std::filesystem::path& file, std::string_view minisig_text, const PublicKey& key,
                         std::string_view expected_trusted_comment);

// Standard base64 (with padding, as common/base64.h reads it) to bytes; an
// error for a text that is not base64.
Result<std::string> base64_decode(std::string_view text);

}  // namespace corvid::updater
