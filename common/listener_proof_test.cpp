/*
 * Tests that listener_proof gives a fixed hex digest for a known input and that
 * listener_proof_matches accepts only that exact proof, refusing any change to the label, the
 * secret, the challenge, either end, or the proof's length, case or alphabet. A second test checks
 * that new_proof_challenge gives 100 distinct values that all pass is_proof_challenge, that
 * malformed challenges fail it, and that end_text puts brackets around IPv6 hosts.
 */
#include "common/listener_proof.h"

#include <gtest/gtest.h>

#include <set>

namespace corvid::common {
namespace {

const std::string secret = "token-of-this-serve";
// Sixty-four lower-case hex digits, the form is_proof_challenge accepts, so the inputs are well
// formed.
const std::string challenge(64, '0');
// Both ends are written the way end_text writes them, "host:port".
const std::string client = "127.0.0.1:54321", server = "127.0.0.1:8765";

TEST(ListenerProof, IsTheHmacOfTheLabelTheChallengeAndTheEnds) {
    // HMAC-SHA256(secret, "corvid token proof\n" challenge "\n" client "\n" server), as any HMAC gives it
    // (the page's WebCrypto makes the same of the feed's labels).
    EXPECT_EQ(listener_proof(proof_label::token, secret, challenge, client, server),
              "407c6864edf50a8523fda4ded33afa2f273b73b4c3cb9eb587f1597b27bcf59f");
    // The accepted proof is computed once here, and most refused cases below reuse it against
    // changed inputs.
    const std::string proof = listener_proof(proof_label::token, secret, challenge, client, server);
    EXPECT_TRUE(listener_proof_matches(proof, proof_label::token, secret, challenge, client, server));
    struct Case {
        const char* what;
        std::string_view label;
        std::string secret, challenge, client, server, proof;
    };
    // Each case changes one thing from the accepted call. The "no token" case uses a proof really
    // made with the empty secret, so an empty secret is refused even when the proof fits it. The
    // swapped ends show that the order of client and server counts.
    const Case refused[] = {
        {"a wrong token", proof_label::token, "another-token", challenge, client, server, proof},
        {"no token", proof_label::token, "", challenge, client, server,
         listener_proof(proof_label::token, "", challenge, client, server)},
        {"another challenge", proof_label::token, secret, std::string(63, '0') + "1", client, server, proof},
        {"another client end", proof_label::token, secret, challenge, "127.0.0.1:54322", server, proof},
        {"another server end", proof_label::token, secret, challenge, client, "127.0.0.1:8766", proof},
        {"the ends swapped", proof_label::token, secret, challenge, server, client, proof},
        {"another use's label", proof_label::capture, secret, challenge, client, server, proof},
        {"the feed's serve label", proof_label::feed_serve, secret, challenge, client, server, proof},
        {"a cut proof", proof_label::token, secret, challenge, client, server, proof.substr(0, 63)},
        {"a longer proof", proof_label::token, secret, challenge, client, server, proof + "0"},
        {"upper case", proof_label::token, secret, challenge, client, server,
         "407C6864EDF50A8523FDA4DED33AFA2F273B73B4C3CB9EB587F1597B27BCF59F"},
        {"no proof", proof_label::token, secret, challenge, client, server, ""},
        {"not hexadecimal", proof_label::token, secret, challenge, client, server, std::string(64, 'z')},
    };
    // The case's description is printed with any failure, so a failing case can be found by its
    // name.
    for (const auto& c : refused) {
        EXPECT_FALSE(listener_proof_matches(c.proof, c.label, c.secret, c.challenge, c.client, c.server)) << c.what;
    }
    // The feed's two directions answer differently to the same nonces.
    EXPECT_NE(listener_proof(proof_label::feed_serve, secret, challenge, client, server),
              listener_proof(proof_label::feed_page, secret, challenge, client, server));
}

// The set catches a repeated challenge: a size below 100 means two draws were equal.
TEST(ListenerProof, ChallengesAreFreshAndOfOneForm) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string c = new_proof_challenge();
        EXPECT_TRUE(is_proof_challenge(c)) << c;
        seen.insert(c);
    }
    EXPECT_EQ(seen.size(), 100u);
    // The bad inputs are empty, one short, one long, upper case, a non-hex 'g' and a trailing LF,
    // each otherwise a valid challenge.
    for (std::string bad : {std::string(), std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
                            std::string(63, 'a') + "g", std::string(63, 'a') + "\n"}) {
        EXPECT_FALSE(is_proof_challenge(bad)) << bad;
    }
    EXPECT_EQ(end_text("127.0.0.1", 8765), "127.0.0.1:8765");
    // An IPv6 host gets brackets, so the colon before the port cannot be mistaken for part of the
    // address.
    EXPECT_EQ(end_text("::1", 8765), "[::1]:8765");
}

}  // namespace
}  // namespace corvid::common
