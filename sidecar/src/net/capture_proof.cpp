/*
 * Each function forwards to its counterpart in the shared listener-proof code. Making and checking
 * a proof pass proof_label::capture as the label, so capture proofs go through the same code as
 * other listener proofs, with this label.
 */
#include "net/capture_proof.h"

#include "common/listener_proof.h"

namespace corvid::sidecar::net {

std::string new_capture_challenge() { return common::new_proof_challenge(); }

bool is_capture_challenge(std::string_view challenge) { return common::is_proof_challenge(challenge); }

std::string capture_proof(std::string_view secret, std::string_view challenge, std::string_view client_end,
                          std::string_view server_end) {
    // The label goes first, ahead of the secret and the connection's details, on both the making
    // side and the checking side.
    return common::listener_proof(common::proof_label::capture, secret, challenge, client_end, server_end);
}

bool capture_proof_matches(std::string_view proof, std::string_view secret, std::string_view challenge,
                           std::string_view client_end, std::string_view server_end) {
    return common::listener_proof_matches(proof, common::proof_label::capture, secret, challenge, client_end,
                                          server_end);
}

std::string end_text(std::string_view address, unsigned short port) { return common::end_text(address, port); }

}  // namespace corvid::sidecar::net
