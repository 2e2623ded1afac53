/*
 * Builds and checks the proofs a listener gives. new_proof_challenge and is_proof_challenge
 * produce and validate the challenge. listener_proof computes an HMAC-SHA256 under the shared
 * secret over the label, challenge and both connection ends, and listener_proof_matches recomputes
 * it and compares in constant time. end_text formats the ends that go into the message.
 */
#include "common/listener_proof.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>

#include <array>
#include <stdexcept>

#include "common/random.h"

namespace corvid::common {

namespace {

constexpr std::size_t challenge_bytes = 32;

// Each byte becomes two lower-case digits, so the 32-byte SHA-256 MAC comes out as 64 characters.
std::string hex(const unsigned char* bytes, std::size_t n) {
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) fmt::format_to(std::back_inserter(out), "{:02x}", bytes[i]);
    return out;
}

}  // namespace

std::string new_proof_challenge() { return random_hex(challenge_bytes); }

bool is_proof_challenge(std::string_view challenge) {
    if (challenge.size() != 2 * challenge_bytes) return false;
    for (char c : challenge) {
        // Upper-case digits are refused, because new_proof_challenge writes lower case only.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string listener_proof(std::string_view label, std::string_view secret, std::string_view challenge,
                           std::string_view first, std::string_view second) {
    // The parts are joined with line breaks, and none of them holds one, so different parts cannot
    // produce the same message.
    const std::string message = fmt::format("{}\n{}\n{}\n{}", label, challenge, first, second);
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int len = 0;
    // HMAC gives null on failure and sets len to the MAC's length, 32 bytes for SHA-256.
    if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &len)) {
        throw std::runtime_error("HMAC-SHA256 failed");
    }
    return hex(mac.data(), len);
}

bool listener_proof_matches(std::string_view proof, std::string_view label, std::string_view secret,
                            std::string_view challenge, std::string_view first, std::string_view second) {
    // An empty secret never matches, even against a proof made with it.
    if (secret.empty()) return false;
    const std::string expected = listener_proof(label, secret, challenge, first, second);
    // The size is checked first because CRYPTO_memcmp compares a fixed length. Its constant time
    // keeps the timing from revealing how many leading characters match.
    return proof.size() == expected.size() && CRYPTO_memcmp(proof.data(), expected.data(), expected.size()) == 0;
}

std::string end_text(std::string_view address, unsigned short port) {
    // An address with a colon is taken as IPv6 and bracketed, so the port stays separable:
    // "[::1]:8765".
    return address.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", address, port)
                                                       : fmt::format("{}:{}", address, port);
}

}  // namespace corvid::common
