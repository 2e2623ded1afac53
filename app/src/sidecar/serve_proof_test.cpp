#include "sidecar/serve_proof.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/sidecar_protocol.h"
#include "common/testing/fake_serve.h"
#include "common/testing/test_http_server.h"
#include "sidecar/sidecar_api.h"

namespace corvid::supervisor {
namespace {

using corvid::testing::FakeServe;

const std::string token = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

common::HttpRequest sessions_request(std::uint16_t port, const std::string& with) {
    common::HttpRequest r;
    r.url = sidecar_url(port, sidecar_protocol::route::sessions);
    r.timeout = std::chrono::seconds(10);
    with_auth_header(r, with);
    return r;
}

TEST(SendToServe, TheTokenGoesOnlyOverAConnectionOnWhichServeProvedIt) {
    struct Case {
        const char* what;
        std::optional<bool> proves;  // none: nothing listens
        bool delivered;
    } cases[] = {
        {"serve holding the token", true, true},
        {"a listener that answers the proof wrongly", false, false},
        {"no listener", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<FakeServe> listener;
        std::uint16_t port = corvid::testing::unused_local_port();
        if (c.proves) {
            listener.emplace(token, *c.proves);
            port = listener->port();
        }
        common::HttpResult r = send_to_serve(sessions_request(port, token));
        EXPECT_EQ(r.success(), c.delivered) << r.error;
        if (!listener) {
            EXPECT_FALSE(r.replied());
            continue;
        }
        if (c.delivered) {
            ASSERT_EQ(listener->requests().size(), 1u);
            EXPECT_EQ(listener->requests()[0].target, "/sessions");
            EXPECT_EQ(listener->requests()[0].token, token);
        } else {
            EXPECT_TRUE(r.check_failed);
            EXPECT_EQ(r.error, not_our_serve_text(port));
            EXPECT_TRUE(listener->requests().empty());
            EXPECT_NE(listener->bytes().find("GET /token-proof"), std::string::npos);
            EXPECT_EQ(listener->bytes().find(token), std::string::npos);
        }
    }
}

TEST(SendToServe, AServeOfAnEarlierTokenCannotProveANewOne) {
    FakeServe earlier("ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100");
    EXPECT_EQ(prove_serve(earlier.port(), token, std::chrono::seconds(5)), ServeProof::refused);
    common::HttpResult r = send_to_serve(sessions_request(earlier.port(), token));
    EXPECT_TRUE(r.check_failed);
    EXPECT_EQ(earlier.bytes().find(token), std::string::npos);
    EXPECT_EQ(prove_serve(corvid::testing::unused_local_port(), token, std::chrono::seconds(5)), ServeProof::nobody);
    FakeServe ours(token);
    EXPECT_EQ(prove_serve(ours.port(), token, std::chrono::seconds(5)), ServeProof::proven);
}

TEST(SendToServe, AListenerThatAnswersPlainHttpGetsNoToken) {
    // A server of another kind: one request per connection, 200 to all.
    corvid::testing::TestHttpServer other(
        [](const corvid::testing::RecordedRequest&) { return corvid::testing::reply(200, R"({"proof":"x"})"); });
    common::HttpResult r = send_to_serve(sessions_request(other.port(), token));
    EXPECT_TRUE(r.check_failed);
    for (const auto& seen : other.requests()) {
        EXPECT_EQ(seen.target, "/token-proof");
        EXPECT_FALSE(seen.has_header("x-auth-token"));
    }
    // Without the token header a request goes as it is (nothing to keep).
    common::HttpRequest plain;
    plain.url = sidecar_url(other.port(), "/anything");
    EXPECT_TRUE(send_to_serve(plain).success());
}

// One proof per connection, not per request: the window's forwarded
// commands each paid a connection and a proof round trip.
TEST(SendToServe, AProvenConnectionCarriesTheRequestsAfterItAndIsReplacedWhenServeClosesIt) {
    forget_serve_connections();
    FakeServe serve(token);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(send_to_serve(sessions_request(serve.port(), token)).success());
    EXPECT_EQ(serve.accepted(), 1);
    EXPECT_EQ(serve.proofs(), 1);
    // Serve ends the kept connection (as it does an idle one): the next
    // request goes over a new one, proven first, and succeeds all the same.
    serve.close_connections();
    common::HttpResult r = send_to_serve(sessions_request(serve.port(), token));
    EXPECT_TRUE(r.success()) << r.error;
    EXPECT_EQ(serve.accepted(), 2);
    EXPECT_EQ(serve.proofs(), 2);
    EXPECT_EQ(serve.requests().size(), 6u);
}

// The supervisor's proof of a new serve leaves a proven connection: the
// first forwarded command after a restart goes over it, and only a request
// under the token it was proven with does.
TEST(SendToServe, TheConnectionOfTheSupervisorsProofCarriesTheRequestsUnderItsTokenOnly) {
    const std::string next = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
    struct Case {
        const char* what;
        bool rotated;  // serve takes `next` after its proof, as on /rotate-token
        int accepted;  // connections serve saw in all
    } cases[] = {
        {"a request under the proven token", false, 1},
        {"a request under a token serve took after the proof", true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        forget_serve_connections();
        FakeServe serve(token);
        ASSERT_EQ(prove_serve(serve.port(), token, std::chrono::seconds(5)), ServeProof::proven);
        ASSERT_EQ(serve.accepted(), 1);
        const int proofs = serve.proofs();
        if (c.rotated) serve.set_token(next);
        const std::string& sent = c.rotated ? next : token;
        common::HttpResult r = send_to_serve(sessions_request(serve.port(), sent));
        EXPECT_TRUE(r.success()) << r.error;
        EXPECT_EQ(serve.accepted(), c.accepted);
        // A request under a new token went over a connection proven under it.
        EXPECT_EQ(serve.proofs(), proofs + c.accepted - 1);
        ASSERT_EQ(serve.requests().size(), 1u);
        EXPECT_EQ(serve.requests()[0].token, sent);
    }
    // A listener that failed the proof leaves no connection behind.
    forget_serve_connections();
    FakeServe other(token, false);
    EXPECT_EQ(prove_serve(other.port(), token, std::chrono::seconds(5)), ServeProof::refused);
    EXPECT_TRUE(send_to_serve(sessions_request(other.port(), token)).check_failed);
    EXPECT_EQ(other.accepted(), 2);
    EXPECT_EQ(other.bytes().find(token), std::string::npos);
}

TEST(SendToServe, RequestsFromSeveralThreadsAtOnceEachGoOverAProvenConnection) {
    forget_serve_connections();
    FakeServe serve(token);
    std::vector<std::thread> threads;
    std::atomic<int> delivered{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) delivered += send_to_serve(sessions_request(serve.port(), token)).success();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(delivered.load(), 40);
    // Every connection was proven before it carried a request, and they
    // were kept: far fewer than one a request.
    EXPECT_EQ(serve.proofs(), serve.accepted());
    EXPECT_LE(serve.accepted(), 8);
}

TEST(SendToServe, ANewSpawnIsNeverSentAnEarlierTokenNorAnyRequestOverAnUnprovenConnection) {
    const std::string next = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
    struct Case {
        const char* what;
        bool same_port;
        std::string later_token;  // what the later listener holds
        std::string sent_token;   // the back end's token by then
        bool delivered;
    } cases[] = {
        {"a new spawn on the same port, with a token of its own", true, next, next, true},
        {"a new spawn on another port", false, next, next, true},
        {"another listener on the port, while the back end still has the earlier token", true, next, token, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        forget_serve_connections();
        auto earlier = std::make_unique<FakeServe>(token);
        const std::uint16_t port = earlier->port();
        ASSERT_TRUE(send_to_serve(sessions_request(port, token)).success());
        std::unique_ptr<FakeServe> later;
        if (c.same_port) {
            earlier.reset();
            later = std::make_unique<FakeServe>(c.later_token, true, port);
        } else {
            later = std::make_unique<FakeServe>(c.later_token);
        }
        common::HttpResult r = send_to_serve(sessions_request(later->port(), c.sent_token));
        EXPECT_EQ(r.success(), c.delivered) << r.error;
        EXPECT_EQ(later->proofs(), later->accepted()) << "a connection that was not proven carried a request";
        if (c.delivered) {
            ASSERT_EQ(later->requests().size(), 1u);
            EXPECT_EQ(later->requests()[0].token, c.sent_token);
        } else {
            EXPECT_TRUE(r.check_failed);
            EXPECT_TRUE(later->requests().empty());
        }
        // The earlier token never reaches the later listener.
        EXPECT_EQ(later->bytes().find(token), std::string::npos);
        if (earlier) {
            EXPECT_EQ(earlier->bytes().find(next), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace corvid::supervisor
