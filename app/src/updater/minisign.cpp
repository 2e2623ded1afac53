/*
 * Reads minisign public keys and .minisig texts and checks a file's Ed25519 signature with
 * libsodium. parse_public_key, or decode_public_key for its base64 form, splits the key into its
 * 8-byte id and 32-byte key. verify_file takes that key and checks, in order, the signature text's
 * shape, the key id, the global signature over the trusted comment, the comment's expected value
 * and finally the file itself. lines_of and base64_decode do the splitting and decoding for both
 * paths, and sodium_ready starts libsodium once per process before any verification.
 */
#include "updater/minisign.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#include "common/base64.h"
#include "common/text.h"

namespace corvid::updater {
namespace {

// Only the prefix of a comment line is checked; what follows is free text, except the last word of
// a key file's comment.
constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

bool sodium_ready() {
    // A function-local static, so sodium_init runs once even with concurrent callers; it returns 0
    // or 1 on success (1 when already started) and -1 on failure, and the outcome is remembered
    // for every later call.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// The text's lines, each without its line feed (a final line feed ends the
// last line; "\r\n" is accepted as minisign writes on some systems).
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    // An empty text gives no lines; "a\nb\n" gives "a" and "b", but "a\nb\n\n" gives a third,
    // empty line, which the callers' exact line counts then reject.
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
    // minisign prints the id as a little-endian 64-bit number.
    std::string hex;
    // Bytes go from index 7 down to 0: an id whose first byte is 0x01 and whose other bytes are
    // 0x00 prints as 0000000000000001.
    for (int i = 7; i >= 0; --i) hex += fmt::format("{:02X}", id[static_cast<size_t>(i)]);
    return hex;
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
    auto bytes = common::base64_decode(text);
    if (!bytes) return make_error("not base64");
    return std::move(*bytes);
}

Result<PublicKey> parse_public_key(std::string_view text) {
    auto lines = lines_of(text);
    if (lines.size() != 2 || lines[0].substr(0, untrusted_prefix.size()) != untrusted_prefix)
        return make_error("the public key is not two lines, a comment and the key");
    auto bytes = base64_decode(lines[1]);
    // 42 bytes: the two-letter algorithm, the 8-byte id at offset 2 and the 32-byte key at offset
    // 10.
    if (!bytes || bytes->size() != 42 || bytes->compare(0, 2, "Ed") != 0)
        return make_error("the public key's second line is not an Ed25519 key");
    PublicKey key;
    std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(key.key.data(), bytes->data() + 10, 32);
    // The comment's last word is the id in hexadecimal; minisign leaves out
    // leading zeros.
    std::string_view named = lines[0].substr(lines[0].rfind(' ') + 1);
    while (named.size() > 1 && named.front() == '0') named.remove_prefix(1);
    std::string id = key_id_text(key.key_id);
    // Strips the same leading zeros from the computed id but keeps at least one digit, so
    // 0000000000000001 becomes "1" and matches a comment ending in "1" or "0001".
    id.erase(0, std::min(id.find_first_not_of('0'), id.size() - 1));
    if (named.empty() || !common::ascii_iequals(named, id))
        return make_error("the public key's comment does not name its key id");
    return key;
}

// The base64 decodes to the key file's whole text, which then goes through the same checks as a
// key file's text.
Result<PublicKey> decode_public_key(std::string_view base64) {
    auto text = base64_decode(base64);
    if (!text) return make_error("the public key is not base64");
    return parse_public_key(*text);
}

Result<void> verify_file(const std::filesystem::path& file, std::string_view minisig_text, const PublicKey& key,
                         std::string_view expected_trusted_comment) {
    if (!sodium_ready()) return make_error("libsodium could not start");
    auto lines = lines_of(minisig_text);
    // Exactly four lines: comment, signature, trusted comment and global signature; a trailing
    // line feed adds none.
    if (lines.size() != 4 || lines[0].substr(0, untrusted_prefix.size()) != untrusted_prefix ||
        lines[2].substr(0, trusted_prefix.size()) != trusted_prefix)
        return make_error("the signature is not in minisign's format");
    auto signature = base64_decode(lines[1]);
    // 74 bytes: the two-letter algorithm, the 8-byte key id at offset 2 and the 64-byte signature
    // at offset 10.
    if (!signature || signature->size() != 74) return make_error("the signature line is malformed");
    const std::string algorithm = signature->substr(0, 2);
    if (algorithm != "Ed" && algorithm != "ED") return make_error("unknown signature algorithm");
    // The id is compared before any signature work, so a file signed by another key fails with its
    // own message.
    if (std::memcmp(signature->data() + 2, key.key_id.data(), 8) != 0)
        return make_error("the file was signed with another key");
    const auto* sig = reinterpret_cast<const unsigned char*>(signature->data() + 10);

    const std::string_view trusted = lines[2].substr(trusted_prefix.size());
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != crypto_sign_BYTES) return make_error("the global signature is malformed");
    // The global signature covers the 64 signature bytes followed by the trusted comment without
    // its prefix; checking it before the comparison below means the comment compared is one the
    // key signed.
    std::string signed_comment(reinterpret_cast<const char*>(sig), crypto_sign_BYTES);
    signed_comment += trusted;
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), key.key.data()) != 0)
        return make_error("the trusted comment's signature does not match");
    if (trusted != expected_trusted_comment)
        return make_error(fmt::format("the trusted comment is \"{}\", not \"{}\"", trusted, expected_trusted_comment));

    std::ifstream in(file, std::ios::binary);
    if (!in) return make_error(fmt::format("cannot read {}", file.string()));
    std::vector<char> chunk(1 << 16);
    std::string whole;
    crypto_generichash_state state;
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash_init(&state, nullptr, 0, sizeof hash);
    // Each read takes up to 64 KiB; the last, short read sets eof and fail, which ends the loop,
    // while gcount still gives its bytes. "ED" streams them into the hash, but "Ed" keeps the
    // whole file in memory because its signature covers the raw bytes.
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const auto n = static_cast<size_t>(in.gcount());
        if (algorithm == "ED")
            crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(chunk.data()), n);
        else
            whole.append(chunk.data(), n);
    }
    // bad() separates a failed read from the ordinary end of file that also stopped the loop.
    if (in.bad()) return make_error(fmt::format("cannot read {}", file.string()));
    int verified = 0;
    if (algorithm == "ED") {
        // crypto_generichash_BYTES_MAX is 64, so the signed message is the 64-byte BLAKE2b-512
        // hash of the file.
        crypto_generichash_final(&state, hash, sizeof hash);
        verified = crypto_sign_verify_detached(sig, hash, sizeof hash, key.key.data());
    } else {
        verified = crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(whole.data()), whole.size(),
                                               key.key.data());
    }
    if (verified != 0) return make_error("the signature does not match the file");
    return {};
}

}  // namespace corvid::updater
