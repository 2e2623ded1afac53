#pragma once

// The one asynchronous client of an upstream HTTP server (plain or TLS),
// for the proxy's forwarded requests and serve's replays. It keeps the
// upstream's address and its idle connections between requests, so a
// request costs neither a lookup nor a handshake. It lives on one
// executor and is used from coroutines on it only.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async_http.h"
#include "net/upstream.h"

namespace corvid::sidecar::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Connecting, TLS and the bounded read are common/async_http.h's.
using common::async_http::Clock;
using common::async_http::closed_while_idle;
using common::async_http::ConnectError;
using common::async_http::PlainStream;
using common::async_http::TlsStream;
using common::async_http::use_tuple;

// What one exchange over a connection came to.
struct Exchanged {
    bool reusable = false;  // the connection can serve another request
    bool retry = false;     // a kept connection had been closed: nothing was sent or answered
};

// A whole answer, or why there is none.
struct Reply {
    bool replied = false;
    unsigned status = 0;
    std::string body;
    std::string error;  // when not replied
    bool success() const { return replied && status >= 200 && status <= 299; }
};

class UpstreamClient {
public:
    UpstreamClient(asio::any_io_executor executor, Upstream upstream);
    UpstreamClient(const UpstreamClient&) = delete;
    UpstreamClient& operator=(const UpstreamClient&) = delete;

    const Upstream& upstream() const { return up_; }

    // Runs `exchange(stream, reused)` (which gives an awaitable<Exchanged>)
    // over a connection: a kept one if there is one, else a new one; again
    // on a new one when a kept one turns out to have been closed. The
    // connection is kept afterwards when the exchange says it can be. The
    // reason there is no connection, if there is none (`exchange` is then
    // not called).
    template <class Exchange>
    asio::awaitable<std::optional<ConnectError>> with_connection(
        Exchange exchange, std::chrono::seconds connect_limit = std::chrono::seconds(30)) {
        for (bool first = true;; first = false) {
            if (up_.scheme == "https") {
                auto s = first ? take_idle(idle_tls_) : nullptr;
                const bool reused = s != nullptr;
                if (!s) {
                    s = std::make_unique<TlsStream>(executor_, tls_);
                    if (auto error = co_await open(*s, connect_limit)) co_return error;
                }
                Exchanged r = co_await exchange(*s, reused);
                if (r.retry) continue;
                if (r.reusable) keep_idle(idle_tls_, std::move(s));
            } else {
                auto s = first ? take_idle(idle_plain_) : nullptr;
                const bool reused = s != nullptr;
                if (!s) {
                    s = std::make_unique<PlainStream>(executor_);
                    if (auto error = co_await open(*s, connect_limit)) co_return error;
                }
                Exchanged r = co_await exchange(*s, reused);
                if (r.retry) continue;
                if (r.reusable) keep_idle(idle_plain_, std::move(s));
            }
            co_return std::nullopt;
        }
    }

    // Sends `request` (target, headers and body as they are; Host is set
    // when missing) and reads the whole answer, its body up to `max_body`
    // bytes (a longer one is no reply), all within `limit`.
    asio::awaitable<Reply> send(http::request<http::string_body> request, std::chrono::milliseconds limit,
                                std::size_t max_body = common::async_http::max_body_bytes);

private:
    // Looks the upstream up (unless its address is kept) and opens `s` to it.
    asio::awaitable<std::optional<ConnectError>> open(PlainStream& s, std::chrono::seconds limit);
    asio::awaitable<std::optional<ConnectError>> open(TlsStream& s, std::chrono::seconds limit);
    template <class Stream>
    asio::awaitable<std::optional<ConnectError>> open_any(Stream& s, std::chrono::seconds limit);

    template <class Stream>
    asio::awaitable<Exchanged> exchange_whole(Stream& s, const http::request<http::string_body>& req, bool reused,
                                              common::async_http::Deadline deadline, std::size_t max_body,
                                              Reply& reply);

    // An idle connection the upstream has not closed (nor sent anything on)
    // meanwhile, or null.
    template <class Stream>
    static std::unique_ptr<Stream> take_idle(std::vector<std::unique_ptr<Stream>>& idle) {
        while (!idle.empty()) {
            auto s = std::move(idle.back());
            idle.pop_back();
            if (still_open(beast::get_lowest_layer(*s).socket().native_handle())) return s;
        }
        return nullptr;
    }
    static bool still_open(int fd);
    template <class Stream>
    static void keep_idle(std::vector<std::unique_ptr<Stream>>& idle, std::unique_ptr<Stream> s) {
        constexpr std::size_t idle_max = 32;
        if (idle.size() < idle_max) idle.push_back(std::move(s));
    }

    asio::any_io_executor executor_;
    Upstream up_;
    asio::ssl::context tls_;
    // The upstream's address, looked up once and kept until a connection
    // to it fails (or a minute has passed).
    std::optional<asio::ip::tcp::resolver::results_type> endpoints_;
    Clock::time_point resolved_at_{};
    std::vector<std::unique_ptr<PlainStream>> idle_plain_;
    std::vector<std::unique_ptr<TlsStream>> idle_tls_;
};

}  // namespace corvid::sidecar::net
