#pragma once

// The back end sends serve's token only to a serve that has proved it holds
// it: on each new connection it first sends a fresh challenge to
// route::token_proof, checks the answer (an HMAC under the token of the
// challenge and the connection's two ends, common/listener_proof.h), and
// only then sends the request with X-Auth-Token over that same connection.
// A listener that cannot answer (another program on the port, a serve of an
// earlier spawn) never sees the token.

#include <chrono>
#include <cstdint>
#include <string>

#include "common/http_client.h"

namespace corvid::supervisor {

// "port 8765 is held by a program that is not Corvid's serve".
std::string not_our_serve_text(std::uint16_t port);

// The check of each new connection to serve on `port` under `token`.
common::ConnectionCheck serve_token_check(std::uint16_t port, std::string token);

// Sends `request` (to serve, with its token in X-Auth-Token) only over a
// connection that passed serve_token_check; a request without the header
// is sent as it is. NoReply with `check_failed` when the listener did not
// prove itself. The proven connections are kept for the next requests to
// the same port under the same token (a few, for requests from several
// threads at once), so a request pays the proof only on a new connection:
// the first, or one that replaces a connection serve closed.
common::HttpResult send_to_serve(const common::HttpRequest& request);

// Closes the kept connections (the next request proves a new one).
void forget_serve_connections();

// What asking serve on `port` to prove it holds `token` found. A connection
// on which serve proved it is kept for send_to_serve's requests under that
// token (the first forwarded command after a restart pays no proof).
enum class ServeProof {
    proven,   // serve answered rightly
    nobody,   // no listener (yet), or no answer
    refused,  // a listener answered, but not with the proof
};
ServeProof prove_serve(std::uint16_t port, const std::string& token, std::chrono::milliseconds timeout);

}  // namespace corvid::supervisor
