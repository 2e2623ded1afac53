/*
 * Checks the capture proof against a fixed expected HMAC value, and against cases that each change
 * one input. It also checks that challenges come out distinct and of one form, and how end_text
 * writes IPv4 and IPv6 ends.
 */
#include "net/capture_proof.h"

#include <gtest/gtest.h>

#include <set>

namespace corvid::sidecar::net {
namespace {

const std::string secret = "capture-secret-of-this-run";
const std::string challenge(64, '0');
const std::string client = "127.0.0.1:54321", server = "127.0.0.1:8765";

TEST(CaptureProof, IsTheHmacOfTheChallengeAndTheConnectionsEndsUnderTheSecret) {
    // HMAC-SHA256(secret, "corvid capture proof\n" challenge "\n" client "\n" server), as any HMAC gives it.
    EXPECT_EQ(capture_proof(secret, challenge, client, server),
              "f91dcf9017c71d516affb03981d035a442a75cfa85daa1a1bc8c13992389f381");
    const std::string proof = capture_proof(secret, challenge, client, server);
    EXPECT_TRUE(capture_proof_matches(proof, secret, challenge, client, server));
    // Anything else makes another answer: a listener that asks serve over a
    // connection of its own, or for another port, gets nothing it can use.
    struct Case {
        const char* what;
        std::string secret, challenge, client, server, proof;
    };
    // Each case keeps the accepted inputs but one. "no secret" instead pairs a proof made under an
    // empty secret with that same empty secret.
    const Case refused[] = {
        {"another secret", "another-secret", challenge, client, server, proof},
        {"no secret", "", challenge, client, server, capture_proof("", challenge, client, server)},
        {"another challenge", secret, std::string(63, '0') + "1", client, server, proof},
        {"another client end", secret, challenge, "127.0.0.1:54322", server, proof},
        {"another server end", secret, challenge, client, "127.0.0.1:8766", proof},
        {"the ends swapped", secret, challenge, server, client, proof},
        {"a cut proof", secret, challenge, client, server, proof.substr(0, 63)},
        {"upper case", secret, challenge, client, server,
         "F91DCF9017C71D516AFFB03981D035A442A75CFA85DAA1A1BC8C13992389F381"},
        {"no proof", secret, challenge, client, server, ""},
    };
    // Printing c.what names the failing case in the test output.
    for (const auto& c : refused) {
        EXPECT_FALSE(capture_proof_matches(c.proof, c.secret, c.challenge, c.client, c.server)) << c.what;
    }
}

TEST(CaptureProof, ChallengesAreFreshAndOfOneForm) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string c = new_capture_challenge();
        EXPECT_TRUE(is_capture_challenge(c)) << c;
        seen.insert(c);
    }
    // All 100 draws must differ; one repeat leaves the set at 99.
    EXPECT_EQ(seen.size(), 100u);
    // These miss the form by length (empty, 63, 65), by case, by a non-hex digit, or by a trailing
    // newline.
    for (std::string bad : {std::string(), std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
                            std::string(63, 'a') + "g", std::string(63, 'a') + "\n"}) {
        EXPECT_FALSE(is_capture_challenge(bad)) << bad;
    }
    EXPECT_EQ(end_text("127.0.0.1", 8765), "127.0.0.1:8765");
    // An IPv6 address is put in brackets, so its colons are not read as the port separator.
    EXPECT_EQ(end_text("::1", 8765), "[::1]:8765");
}

}  // namespace
}  // namespace corvid::sidecar::net
