#include "net/upstream_client.h"

#include <sys/socket.h>

#include <cerrno>

namespace corvid::sidecar::net {

namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

}  // namespace

bool closed_while_idle(const beast::error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe;
}

UpstreamClient::UpstreamClient(asio::any_io_executor executor, Upstream upstream)
    : executor_(std::move(executor)), up_(std::move(upstream)), tls_(asio::ssl::context::tls_client) {
    if (up_.scheme == "https") {
        tls_.set_default_verify_paths();
        tls_.set_verify_mode(asio::ssl::verify_peer);
    }
}

bool UpstreamClient::still_open(int fd) {
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

asio::awaitable<std::optional<ConnectError>> UpstreamClient::connect(PlainStream& s, std::chrono::seconds limit) {
    const auto now = Clock::now();
    if (!endpoints_ || now - resolved_at_ > 60s) {
        tcp::resolver resolver(executor_);
        auto [rec, results] = co_await resolver.async_resolve(up_.host, up_.port, use_tuple);
        if (rec) co_return ConnectError{ConnectError::Stage::resolve, rec.message()};
        endpoints_ = results;
        resolved_at_ = now;
    }
    s.expires_after(limit);
    auto [cec, ep] = co_await s.async_connect(*endpoints_, use_tuple);
    if (cec) {
        endpoints_.reset();
        co_return ConnectError{ConnectError::Stage::connect, cec.message()};
    }
    s.expires_never();
    beast::error_code ignored;
    s.socket().set_option(tcp::no_delay(true), ignored);
    co_return std::nullopt;
}

asio::awaitable<std::optional<ConnectError>> UpstreamClient::connect_tls(TlsStream& s, std::chrono::seconds limit) {
    if (!SSL_set_tlsext_host_name(s.native_handle(), up_.host.c_str()))
        co_return ConnectError{ConnectError::Stage::tls, "cannot set the TLS server name"};
    s.set_verify_callback(asio::ssl::host_name_verification(up_.host));
    if (auto error = co_await connect(beast::get_lowest_layer(s), limit)) co_return error;
    beast::get_lowest_layer(s).expires_after(limit);
    auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::client, use_tuple);
    beast::get_lowest_layer(s).expires_never();
    if (hec) co_return ConnectError{ConnectError::Stage::tls, "TLS: " + hec.message()};
    co_return std::nullopt;
}

template <class Stream>
asio::awaitable<Exchanged> UpstreamClient::exchange_whole(Stream& s, const http::request<http::string_body>& req,
                                                          bool reused, Clock::time_point deadline,
                                                          std::chrono::milliseconds limit, Reply& reply) {
    auto timed_out = [&](const beast::error_code& ec) {
        if (ec != beast::error::timeout) return false;
        reply.error = "the request timed out after " + std::to_string(limit.count()) + " ms";
        return true;
    };
    beast::get_lowest_layer(s).expires_at(deadline);
    auto [wec, wn] = co_await http::async_write(s, req, use_tuple);
    if (wec && reused && closed_while_idle(wec)) co_return Exchanged{false, true};
    if (wec) {
        if (!timed_out(wec)) reply.error = "sending the request failed: " + wec.message();
        co_return Exchanged{};
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64u << 20);
    parser.header_limit(1u << 20);
    if (req.method() == http::verb::head) parser.skip(true);
    auto [rec, rn] = co_await http::async_read(s, buffer, parser, use_tuple);
    beast::get_lowest_layer(s).expires_never();
    if (rec && reused && !parser.got_some() && buffer.size() == 0 && closed_while_idle(rec)) co_return Exchanged{false, true};
    if (rec == http::error::body_limit) {
        reply.error = "the reply is larger than " + std::to_string(64u << 20) + " bytes";
        co_return Exchanged{};
    }
    if (rec) {
        if (!timed_out(rec)) reply.error = "reading the reply failed: " + rec.message();
        co_return Exchanged{};
    }
    reply.replied = true;
    reply.status = parser.get().result_int();
    reply.body = std::move(parser.get().body());
    co_return Exchanged{parser.keep_alive(), false};
}

asio::awaitable<Reply> UpstreamClient::send(http::request<http::string_body> request, std::chrono::milliseconds limit) {
    if (request.find(http::field::host) == request.end()) request.set(http::field::host, up_.host_header());
    request.keep_alive(true);
    const auto deadline = Clock::now() + limit;
    Reply reply;
    auto connect_limit = std::chrono::duration_cast<std::chrono::seconds>(limit);
    auto error = co_await with_connection(
        [&](auto& stream, bool reused) { return exchange_whole(stream, request, reused, deadline, limit, reply); },
        std::max(connect_limit, std::chrono::seconds(1)));
    if (error) {
        switch (error->stage) {
            case ConnectError::Stage::resolve: reply.error = "cannot resolve " + up_.host + ": " + error->message; break;
            case ConnectError::Stage::connect:
                reply.error = "cannot connect to " + up_.host_header() + ": " + error->message;
                break;
            case ConnectError::Stage::tls: reply.error = error->message; break;
        }
    }
    co_return reply;
}

}  // namespace corvid::sidecar::net
