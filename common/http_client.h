#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvid::common {

// One HTTP request, to a local service (the sidecar's API, serve) or to a
// server on the internet (the update feed). The client never goes through a
// proxy named in the environment, follows no redirect unless told
// (`max_redirects`) and never sends "Expect: 100-continue", so a large
// body is not held back. An https server must be named (SNI) and show a
// certificate valid for that name from an authority the system trusts
// (OpenSSL's default store) or `ca_file` names.
struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    // Sent as it stands; give the content type among the headers.
    std::optional<std::string> body;
    // For the whole request: connecting, sending and reading the reply,
    // every redirect included.
    std::chrono::milliseconds timeout{30000};
    // A longer reply is abandoned as a failure of the client.
    std::size_t max_response_bytes = 64u << 20;

    // For a server on the internet (the update feed and its downloads):
    // https alone, also for every redirect, of which at most
    // `max_redirects` are followed (one past them fails without a reply).
    bool https_only = false;
    int max_redirects = 0;
    // Certificate authorities to trust instead of the system's (tests).
    std::optional<std::filesystem::path> ca_file;
    // The body goes into this file (created or truncated) instead of
    // `HttpResult::body`, still capped at `max_response_bytes`.
    std::optional<std::filesystem::path> download_to;
    // A request that moves no byte for this long is abandoned as timed out
    // (0: never): from its start, through connecting, a new connection's
    // check (HttpConnection::set_check), sending and the wait for the reply
    // to its last byte. So it bounds the request by its progress, where
    // `timeout` bounds it in all.
    std::chrono::milliseconds stall_limit{0};
};

struct HttpResult {
    enum class Outcome {
        Reply,        // a reply arrived: status and body are set
        NoReply,      // not sent, no connection, reset, time limit passed
        ClientError,  // the request could not be built or the reply not kept
    };
    Outcome outcome = Outcome::NoReply;
    long status = 0;
    std::string body;
    std::string error;  // the client's own text, for NoReply and ClientError
    // NoReply because the time limit or the stall limit passed.
    bool timed_out = false;
    // NoReply because the connection failed its ConnectionCheck: the
    // request was never sent, and `error` says why.
    bool check_failed = false;

    bool replied() const { return outcome == Outcome::Reply; }
    bool success() const { return replied() && status >= 200 && status <= 299; }
};

// Sends the request and waits for the whole reply (or the time limit).
// Safe to call from any thread; each call uses its own connection.
HttpResult http_send(const HttpRequest& request);

// The two ends of an open connection: ours (local) and the server's.
struct ConnectionEnds {
    std::string local_address;
    unsigned short local_port = 0;
    std::string remote_address;
    unsigned short remote_port = 0;
};

// What every new connection of an HttpConnection must pass before it
// carries a request of the caller's. `probe` gives the request that goes
// first on it (none: nothing is sent), `verdict` judges the connection from
// its ends and the probe's answer (both null without a probe): empty when
// it may be used, else why not.
struct ConnectionCheck {
    std::function<std::optional<HttpRequest>(const ConnectionEnds&)> probe;
    std::function<std::string(const ConnectionEnds&, const HttpRequest* probe, const HttpResult* answer)> verdict;
};

// Requests one after another over a connection that is kept open between
// them (HTTP keep-alive), for a caller that talks to one service often. A
// connection the server has closed meanwhile is replaced at the next
// request. Used by one thread at a time.
class HttpConnection {
public:
    HttpConnection();
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    HttpResult send(const HttpRequest& request);

    // From now on every new connection is checked before a request goes
    // over it (after a reconnect too), and a request goes only over the
    // connection that passed. One that fails is closed, and send() gives
    // NoReply with `check_failed`. A probe goes to the server of the
    // requests, and the server must keep the connection open after it.
    void set_check(ConnectionCheck check);

private:
    void* handle_;  // the implementation's own, which owns the open connection
    std::shared_ptr<const ConnectionCheck> check_;
};

// "application/json" request helper: the body with its content type.
inline HttpRequest json_post(std::string url, std::string json_body, std::chrono::milliseconds timeout) {
    HttpRequest r;
    r.method = "POST";
    r.url = std::move(url);
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(json_body);
    r.timeout = timeout;
    return r;
}

}  // namespace corvid::common
