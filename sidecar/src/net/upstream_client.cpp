/*
 * Connects to one upstream, reuses its connections and runs exchanges over them. send sets Host
 * and keep-alive, then passes exchange_whole to with_connection in the header, which picks a kept
 * or new stream. open_any looks the host up and keeps the result for up to a minute, and drops it
 * when a connect fails. take_idle uses still_open to discard kept connections that can no longer
 * be reused.
 */
#include "net/upstream_client.h"

#include <sys/socket.h>

#include <cerrno>

namespace corvid::sidecar::net {

namespace {

namespace async_http = common::async_http;
using namespace std::chrono_literals;

}  // namespace

UpstreamClient::UpstreamClient(asio::any_io_executor executor, Upstream upstream)
    : executor_(std::move(executor)), up_(std::move(upstream)), tls_(asio::ssl::context::tls_client) {
    // Server verification is set up only for https; a plain-http client never uses tls_.
    if (up_.scheme == "https") async_http::verify_servers(tls_);
}

bool UpstreamClient::still_open(int fd) {
    char c;
    // Peeks one byte without blocking. EAGAIN means nothing is pending and the peer has not
    // closed. A return of 0 means the upstream closed. A positive count means it sent unasked
    // data. Any other error also counts as not open.
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

template <class Stream>
asio::awaitable<std::optional<ConnectError>> UpstreamClient::open_any(Stream& s, std::chrono::seconds limit) {
    const auto now = Clock::now();
    // The lookup is repeated when no address is kept or when the kept one is older than 60 s.
    if (!endpoints_ || now - resolved_at_ > 60s) {
        auto resolved = co_await async_http::resolve(executor_, up_.host, up_.port);
        if (auto* error = std::get_if<ConnectError>(&resolved)) co_return std::move(*error);
        endpoints_ = std::get<async_http::Endpoints>(std::move(resolved));
        // The age is measured from before the lookup, so a slow lookup shortens the time the
        // result is kept.
        resolved_at_ = now;
    }
    auto error = co_await async_http::open(s, up_.host, *endpoints_, limit);
    // The address may have changed: it is looked up again next time.
    if (error && error->stage == ConnectError::Stage::connect) endpoints_.reset();
    co_return error;
}

asio::awaitable<std::optional<ConnectError>> UpstreamClient::open(PlainStream& s, std::chrono::seconds limit) {
    return open_any(s, limit);
}

asio::awaitable<std::optional<ConnectError>> UpstreamClient::open(TlsStream& s, std::chrono::seconds limit) {
    return open_any(s, limit);
}

template <class Stream>
asio::awaitable<Exchanged> UpstreamClient::exchange_whole(Stream& s, const http::request<http::string_body>& req,
                                                          bool reused, async_http::Deadline deadline,
                                                          std::size_t max_body, Reply& reply) {
    async_http::Answer answer = co_await async_http::exchange(s, req, max_body, deadline);
    // The kept connection had closed before any answer came back. Reply is left untouched, and
    // retry makes with_connection run the request again on a new connection.
    if (reused && answer.closed_unanswered()) co_return Exchanged{false, true};
    reply.replied = answer.replied;
    reply.status = answer.status;
    reply.body = std::move(answer.body);
    reply.error = std::move(answer.error);
    // The connection is kept only when an answer was read and both sides allow keep-alive.
    co_return Exchanged{answer.replied && answer.keep_alive, false};
}

asio::awaitable<Reply> UpstreamClient::send(http::request<http::string_body> request, std::chrono::milliseconds limit,
                                            std::size_t max_body) {
    // A Host the caller set is kept; otherwise it comes from the upstream, without the default
    // port.
    if (request.find(http::field::host) == request.end()) request.set(http::field::host, up_.host_header());
    request.keep_alive(true);
    const async_http::Deadline deadline{Clock::now() + limit, limit};
    Reply reply;
    // The cast truncates: 1500 ms gives 1 s, and 800 ms gives 0 s, which is then raised to 1 s.
    // The exchange's own deadline still uses the full limit.
    auto connect_limit = std::chrono::duration_cast<std::chrono::seconds>(limit);
    auto error = co_await with_connection(
        [&](auto& stream, bool reused) { return exchange_whole(stream, request, reused, deadline, max_body, reply); },
        std::max(connect_limit, std::chrono::seconds(1)));
    // This covers only failures to connect. Failures during the exchange reach reply.error through
    // exchange_whole.
    if (error) reply.error = error->describe(up_.host, up_.host_header());
    co_return reply;
}

}  // namespace corvid::sidecar::net
