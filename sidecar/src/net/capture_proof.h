#pragma once

// How a capture process makes sure the serve it reports to is the one that
// holds this run's capture secret, without showing the secret to whatever
// listens on the port: on each new connection it sends a fresh random
// challenge, and serve answers with an HMAC-SHA256, under the secret, of the
// challenge and the connection's own two ends. Another listener cannot make
// the answer, and cannot get it from serve either: serve, reached over a
// connection of its own, would answer for that connection's ends, not for
// the capture's.

#include <string>
#include <string_view>

namespace corvid::sidecar::net {

// 32 random bytes as 64 lower-case hexadecimal digits.
std::string new_capture_challenge();

// Whether `challenge` has the form new_capture_challenge gives.
bool is_capture_challenge(std::string_view challenge);

// The answer to `challenge` over the connection from `client_end` to
// `server_end` (each "address:port", as end_text writes it): 64 lower-case
// hexadecimal digits.
std::string capture_proof(std::string_view secret, std::string_view challenge, std::string_view client_end,
                          std::string_view server_end);

// Whether `proof` is that answer, compared in constant time.
bool capture_proof_matches(std::string_view proof, std::string_view secret, std::string_view challenge,
                           std::string_view client_end, std::string_view server_end);

// An end of a connection as the proof covers it: "127.0.0.1:8765", "[::1]:8765".
std::string end_text(std::string_view address, unsigned short port);

}  // namespace corvid::sidecar::net
