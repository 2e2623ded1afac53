#pragma once

// How a client makes sure that the listener it reached holds a secret it
// shares with it, without showing the secret to whatever listens on the
// port: it sends a fresh random challenge, and the listener answers with an
// HMAC-SHA256, under the secret, of a label, the challenge and the
// connection's own two ends. Another listener cannot make the answer, and
// cannot get it from the real one either: reached over a connection of its
// own, that one would answer for that connection's ends, not for the
// client's. The label keeps the answers of one use from serving another.

#include <string>
#include <string_view>

namespace corvid::common {

// What a proof is for: each use has a label of its own.
namespace proof_label {
// Serve holds the run's capture secret (a capture process asks).
inline constexpr std::string_view capture = "corvid capture proof";
// Serve holds its token (the back end asks, over the API's connection).
inline constexpr std::string_view token = "corvid token proof";
// The live feed's mutual proof under the token: serve's answer to the
// page's nonce, and the page's to serve's.
inline constexpr std::string_view feed_serve = "corvid feed serve";
inline constexpr std::string_view feed_page = "corvid feed page";
}  // namespace proof_label

// 32 random bytes as 64 lower-case hexadecimal digits.
std::string new_proof_challenge();

// Whether `challenge` has the form new_proof_challenge gives.
bool is_proof_challenge(std::string_view challenge);

// HMAC-SHA256 under `secret` of the parts, each on a line of its own after
// the label (none of them holds a line break), as 64 lower-case hexadecimal
// digits.
std::string listener_proof(std::string_view label, std::string_view secret, std::string_view challenge,
                           std::string_view first, std::string_view second);

// Whether `proof` is that answer, compared in constant time; never with an
// empty secret.
bool listener_proof_matches(std::string_view proof, std::string_view label, std::string_view secret,
                            std::string_view challenge, std::string_view first, std::string_view second);

// An end of a connection as a proof covers it: "127.0.0.1:8765", "[::1]:8765".
std::string end_text(std::string_view address, unsigned short port);

}  // namespace corvid::common
