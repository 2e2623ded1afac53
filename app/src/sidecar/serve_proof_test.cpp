#include "sidecar/serve_proof.h"

#include <gtest/gtest.h>

#include <optional>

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

}  // namespace
}  // namespace corvid::supervisor
