// HttpConnection's check of each new connection (both builds).
#include "common/http_client.h"

#include <gtest/gtest.h>

#include "common/testing/keep_alive_server.h"

namespace corvid::common {
namespace {

using corvid::testing::KeepAliveServer;

// Filled in by the verdict, one entry per call, so the sizes of ends and answers count how many
// new connections were checked.
struct Seen {
    std::vector<ConnectionEnds> ends;
    std::vector<std::string> answers;  // the probe's answer, "<none>" without one
};

// Builds a check whose verdict always returns refusal: the first test passes an empty one and
// expects every send to succeed, the second passes text and expects it back as the error. With
// with_probe false no probe is set, so the verdict gets no answer.
ConnectionCheck check_with(const std::string& url, Seen& seen, std::string refusal, bool with_probe = true) {
    ConnectionCheck check;
    if (with_probe) {
        // The url is captured by copy because the probe runs later, from inside send; the server
        // logs each probe as "GET " with no body.
        check.probe = [url](const ConnectionEnds&) {
            HttpRequest probe;
            probe.url = url;
            return std::optional<HttpRequest>(probe);
        };
    }
    check.verdict = [&seen, refusal](const ConnectionEnds& ends, const HttpRequest*, const HttpResult* answer) {
        seen.ends.push_back(ends);
        seen.answers.push_back(answer ? answer->body : "<none>");
        return refusal;
    };
    return check;
}

HttpRequest post(const std::string& url, std::string body) {
    HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.body = std::move(body);
    return req;
}

TEST(HttpConnectionCheck, RunsOnceOnEachNewConnectionBeforeItsFirstRequest) {
    // In the expected log, the probe and posts one and two share the first connection, then a
    // second probe comes before three and four, so four sends give two connections and two
    // verdicts.
    KeepAliveServer server(3);  // the probe and two requests, then it closes
    HttpConnection connection;
    Seen seen;
    connection.set_check(check_with(server.url(), seen, ""));
    for (const char* body : {"one", "two", "three", "four"}) {
        HttpResult r = connection.send(post(server.url(), body));
        ASSERT_TRUE(r.success()) << body << ": " << r.error;
    }
    EXPECT_EQ(server.seen(),
              (std::vector<std::string>{"GET ", "POST one", "POST two", "GET ", "POST three", "POST four"}));
    EXPECT_EQ(server.connections(), 2);
    ASSERT_EQ(seen.ends.size(), 2u);
    for (const auto& ends : seen.ends) {
        EXPECT_EQ(ends.local_address, "127.0.0.1");
        EXPECT_EQ(ends.remote_address, "127.0.0.1");
        // The remote port the check saw must be the server's own port, as shown in its url.
        EXPECT_EQ(server.url(), "http://127.0.0.1:" + std::to_string(ends.remote_port) + "/");
        EXPECT_NE(ends.local_port, 0);
    }
    // Different local ports show that the second check ran on a new socket.
    EXPECT_NE(seen.ends[0].local_port, seen.ends[1].local_port);
    EXPECT_EQ(seen.answers, (std::vector<std::string>{"answer", "answer"}));
}

TEST(HttpConnectionCheck, AConnectionThatFailsItCarriesNoRequest) {
    for (bool with_probe : {true, false}) {
        SCOPED_TRACE(with_probe ? "with a probe" : "without a probe");
        KeepAliveServer server(5);
        HttpConnection connection;
        Seen seen;
        connection.set_check(check_with(server.url(), seen, "not the server we want", with_probe));
        // Two tries in a row: a refused connection is not kept, so the second try has to open and
        // check another one.
        for (int attempt = 0; attempt < 2; ++attempt) {
            HttpResult r = connection.send(post(server.url(), "secret records"));
            EXPECT_EQ(r.outcome, HttpResult::Outcome::NoReply);
            EXPECT_TRUE(r.check_failed);
            EXPECT_EQ(r.error, "not the server we want");
        }
        // Each try opened a connection of its own, and only the probe went.
        std::vector<std::string> probes =
            with_probe ? std::vector<std::string>{"GET ", "GET "} : std::vector<std::string>{};
        EXPECT_EQ(server.seen(), probes);
        // The verdict runs on each try even without a probe, and is then given a null answer.
        EXPECT_EQ(seen.answers.size(), 2u);
        if (!with_probe) {
            EXPECT_EQ(seen.answers[0], "<none>");
        }
    }
}

}  // namespace
}  // namespace corvid::common
