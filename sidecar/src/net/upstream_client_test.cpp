// The TLS both clients over Beast share (the blocking http_send and the
// upstream client): a server is trusted only under the name it was reached
// by and only with a certificate from an authority the system trusts.
#include "net/upstream_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "common/http_client.h"
#include "common/testing/test_http_server.h"
#include "common/testing/test_support.h"

namespace corvid::sidecar::net {
namespace {

using namespace std::chrono_literals;
using corvid::testing::TempDir;

// Both clients' results are reduced to this one shape so that each case can check them the same
// way.
struct Fetched {
    bool replied = false;
    std::string body;
    std::string error;
};

Fetched by_http_send(const std::string& url) {
    common::HttpRequest req;
    req.url = url;
    req.timeout = 20s;
    auto r = common::http_send(req);
    return {r.replied(), r.body, r.error};
}

// A URL that does not parse is reported as a failure with an error, and nothing is sent.
Fetched by_upstream_client(const std::string& url) {
    auto up = parse_upstream(url);
    if (!up) return {false, "", "not a URL: " + url};
    // A fresh io_context and client are made for each fetch, so no kept connection or address
    // carries over from one case to the next.
    asio::io_context io;
    UpstreamClient client(io.get_executor(), *up);
    Reply reply;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // The request is a GET of "/" over HTTP/1.1 (11). send fills in Host from the URL.
            reply = co_await client.send(http::request<http::string_body>{http::verb::get, "/", 11}, 20s);
        },
        asio::detached);
    io.run();
    return {reply.replied, reply.body, reply.error};
}

// Two certificate authorities, and a certificate for 127.0.0.1 from the
// first; the system's store is replaced by one of them (SSL_CERT_FILE) for
// each case.
class UpstreamTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const std::string script = "cd '" + dir_->path().string() + "' && " + R"(
for ca in ca other; do
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout $ca.key -out $ca.pem \
    -days 2 -subj /CN=corvid-test-$ca 2>/dev/null || exit 1
done
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr \
  -subj /CN=127.0.0.1 2>/dev/null &&
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' > server.ext &&
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
  -extfile server.ext 2>/dev/null
)";
        // The script exits nonzero as soon as any openssl step fails.
        ASSERT_EQ(std::system(script.c_str()), 0) << "openssl could not make the test certificates";
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override {
        // The caller's SSL_CERT_FILE is saved so that TearDown can put it back, or unset it if it
        // was not set. This keeps the cases' trust stores from leaking into other tests.
        if (const char* v = std::getenv("SSL_CERT_FILE")) saved_ = v;
    }
    void TearDown() override {
        if (saved_) {
            ::setenv("SSL_CERT_FILE", saved_->c_str(), 1);
        } else {
            ::unsetenv("SSL_CERT_FILE");
        }
    }

    static std::string file(const std::string& name) { return (dir_->path() / name).string(); }

    // A static inline member lets the static suite hooks and every case share one directory.
    static inline TempDir* dir_ = nullptr;
    std::optional<std::string> saved_;
};

TEST_F(UpstreamTls, BothClientsCheckTheCertificateAndTheName) {
    corvid::testing::TestHttpServer server(
        [](const corvid::testing::RecordedRequest&) { return corvid::testing::reply(200, "secure"); },
        corvid::testing::TlsMode{file("server.pem"), file("server.key")});
    const std::string port = std::to_string(server.port());
    struct Case {
        const char* what;
        std::string host;
        const char* trusted;  // the authority the system's store holds
        bool replied;
    };
    const Case cases[] = {
        {"the name on the certificate", "127.0.0.1", "ca.pem", true},
        {"another name for the same server", "localhost", "ca.pem", false},
        {"an authority the system does not trust", "127.0.0.1", "other.pem", false},
    };
    // Every case is run through both clients, which must agree.
    const std::pair<const char*, std::function<Fetched(const std::string&)>> clients[] = {
        {"http_send", by_http_send}, {"UpstreamClient", by_upstream_client}};
    for (const auto& c : cases) {
        ::setenv("SSL_CERT_FILE", file(c.trusted).c_str(), 1);
        for (const auto& [name, fetch] : clients) {
            SCOPED_TRACE(std::string(name) + ", " + c.what);
            Fetched f = fetch("https://" + c.host + ":" + port + "/");
            EXPECT_EQ(f.replied, c.replied) << f.error;
            if (c.replied) {
                EXPECT_EQ(f.body, "secure");
            } else {
                // A rfind at position 0 checks that the error starts with "TLS: ", so the failure
                // is a handshake failure and not a connect or read failure.
                EXPECT_EQ(f.error.rfind("TLS: ", 0), 0u) << f.error;
                EXPECT_NE(f.error.find("certificate verify failed"), std::string::npos) << f.error;
            }
        }
    }
}

}  // namespace
}  // namespace corvid::sidecar::net
