// What only the libcurl build does: https alone, redirects, downloads into
// a file with a byte cap and a stall limit.
#include <gtest/gtest.h>

#include <chrono>

#include "common/http_client.h"
#include "common/testing/test_http_server.h"
#include "common/testing/test_support.h"

namespace corvid::common {
namespace {

using namespace std::chrono_literals;
using testing::reply;

// A 300000-byte reply goes to a file: the result's body stays empty and the file holds every byte.
TEST(HttpClientCurl, DownloadsIntoAFileWithinItsCap) {
    const std::string body(300000, 'z');
    testing::TestHttpServer server([&](const testing::RecordedRequest&) { return reply(200, body); });
    testing::TempDir dir;
    HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/file";
    r.download_to = dir / "file";
    auto got = http_send(r);
    ASSERT_TRUE(got.success()) << got.error;
    EXPECT_TRUE(got.body.empty());
    EXPECT_EQ(testing::read_file(dir / "file"), body);

    // A cap of 1000 against the same 300000-byte reply fails on the client side, and the error
    // text names the cap.
    r.max_response_bytes = 1000;
    auto capped = http_send(r);
    EXPECT_EQ(capped.outcome, HttpResult::Outcome::ClientError);
    EXPECT_NE(capped.error.find("larger than 1000 bytes"), std::string::npos) << capped.error;

    // A file whose folder does not exist is also a client error rather than a reply.
    r.download_to = dir / "no-such-folder" / "file";
    EXPECT_EQ(http_send(r).outcome, HttpResult::Outcome::ClientError);
}

// The server waits 5s before answering. With stall_limit 1s under a 60s timeout, the send must end
// as a time-out before 4.5s, so only the stall limit can have ended it.
TEST(HttpClientCurl, AStalledTransferEndsAsATimeOut) {
    testing::CannedReply slow = reply(200, "late");
    slow.delay = 5s;
    testing::TestHttpServer server([&](const testing::RecordedRequest&) { return slow; });
    HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    r.timeout = 60s;
    r.stall_limit = 1s;
    const auto start = std::chrono::steady_clock::now();
    auto got = http_send(r);
    EXPECT_EQ(got.outcome, HttpResult::Outcome::NoReply);
    EXPECT_TRUE(got.timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4500ms);

    // With the stall limit at 0ms, the 1s whole-request limit still ends the send before the 5s
    // delay, and that also counts as timed out.
    r.stall_limit = 0ms;
    r.timeout = 1s;
    got = http_send(r);
    EXPECT_TRUE(got.timed_out);
}

// With https_only set, a plain http url is refused before anything reaches the target.
TEST(HttpClientCurl, HttpsOnlyRefusesPlainHttpAndRedirectsThere) {
    testing::TestHttpServer target([](const testing::RecordedRequest&) { return reply(200, "here"); });
    const std::string plain = "http://127.0.0.1:" + std::to_string(target.port()) + "/";
    HttpRequest r;
    r.url = plain;
    r.https_only = true;
    EXPECT_EQ(http_send(r).outcome, HttpResult::Outcome::ClientError);
    EXPECT_TRUE(target.requests().empty());

    // Without https_only, redirects are followed up to the limit.
    testing::CannedReply moved = reply(302);
    moved.headers = {{"Location", plain}};
    testing::TestHttpServer hop([&](const testing::RecordedRequest&) { return moved; });
    r.https_only = false;
    r.url = "http://127.0.0.1:" + std::to_string(hop.port()) + "/";
    EXPECT_EQ(http_send(r).status, 302);  // not followed by default
    r.max_redirects = 5;
    auto followed = http_send(r);
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.body, "here");

    // The lambda holds loop by reference, so every reply carries the Location set after the server
    // starts, which needs the server's port. With max_redirects 5, the 6 requests are the first
    // one plus five followed hops, and after them no reply is returned.
    testing::CannedReply loop = reply(302);
    testing::TestHttpServer circle([&](const testing::RecordedRequest&) { return loop; });
    loop.headers = {{"Location", "http://127.0.0.1:" + std::to_string(circle.port()) + "/again"}};
    r.url = "http://127.0.0.1:" + std::to_string(circle.port()) + "/";
    EXPECT_FALSE(http_send(r).replied());
    EXPECT_EQ(circle.requests().size(), 6u);
}

}  // namespace
}  // namespace corvid::common
