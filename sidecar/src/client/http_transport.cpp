/*
 * Sends JSON-RPC messages to an MCP server over HTTP, one blocking exchange per call. exchange
 * builds a request carrying the session id, protocol version and extra headers, then runs a
 * private io_context with an UpstreamClient connection until its coroutine ends, returning error
 * text or nullopt. exchange_on writes the request, reads the head to learn the session id and
 * status, then either feeds an event-stream body through SseReader or reads a whole body, passing
 * each message text to on_text_ and then deliver. close sends a DELETE only once a session id has
 * been learned.
 */
#include "client/http_transport.h"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "capture/record.h"
#include "client/sse.h"
#include "common/read_limits.h"
#include "net/upstream_client.h"

namespace corvid::sidecar::mcp {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// An event stream is read this much at a time at most.
constexpr std::size_t stream_read_size = 64u << 10;

}  // namespace

std::optional<std::string> HttpTransport::send(const std::string& text, Clock::time_point deadline,
                                               const OnMessage& on) {
    // The outgoing text reaches on_text_ before any connection attempt, so it is seen even when
    // sending fails.
    on_text_(text, client_to_server);
    return exchange(http::verb::post, text, deadline, on);
}

void HttpTransport::close() {
    if (session_id_.empty()) return;
    // A one-second deadline and a handler that always returns false; the result is ignored and the
    // session id is cleared either way.
    exchange(http::verb::delete_, "", Clock::now() + 1s, [](const json&) { return false; });
    session_id_.clear();
}

template <class Stream>
asio::awaitable<std::optional<std::string>> HttpTransport::exchange_on(Stream& s, const Request& req,
                                                                       Clock::time_point deadline,
                                                                       const OnMessage& on) {
    // The bounded buffer caps how large the response head may grow.
    beast::flat_buffer buffer = common::bounded_buffer(common::default_head_limit, stream_read_size);
    auto failed = [&buffer](const beast::error_code& ec, const char* what) -> std::string {
        if (ec == beast::error::timeout) return "timeout";
        return fmt::format("{} failed: {}", what, common::read_failure(ec, buffer));
    };
    // One deadline covers the write, the head and the body.
    beast::get_lowest_layer(s).expires_at(deadline);
    auto [wec, wn] = co_await http::async_write(s, req, net::use_tuple);
    if (wec) co_return failed(wec, "sending the request");
    http::response_parser<http::string_body> parser;
    parser.body_limit(max_answer_bytes);
    auto [hec, hn] = co_await http::async_read_header(s, buffer, parser, net::use_tuple);
    if (hec) co_return failed(hec, "reading the answer");
    const auto& head = parser.get();
    // Only the first session id seen is kept; a different one in a later answer is ignored.
    if (auto sid = head.find("Mcp-Session-Id"); sid != head.end() && session_id_.empty())
        session_id_ = std::string(sid->value());
    const unsigned status = head.result_int();
    last_status_ = status;
    // Only a prefix match is required, so a content type with parameters such as "; charset=utf-8"
    // still counts as an event stream.
    const bool sse = std::string_view(head[http::field::content_type]).rfind("text/event-stream", 0) == 0;
    // A non-2xx answer labelled as an event stream falls through to the whole-body read and
    // becomes an HTTP error text.
    if (sse && status / 100 == 2) {
        // Each event is bounded by itself, not by the stream before it.
        parser.body_limit(boost::none);
        buffer.reserve(stream_read_size);
        SseReader reader(max_answer_bytes);
        auto on_data = [&](std::string_view, std::string_view data) {
            on_text_(data, server_to_client);
            return deliver(data, on);
        };
        while (!parser.is_done()) {
            // The stream's timer stops a wait for bytes at the deadline, but
            // not reads that keep finding bytes: those are stopped here.
            if (Clock::now() >= deadline) co_return std::string("timeout");
            auto [rec, rn] = co_await http::async_read_some(s, buffer, parser, net::use_tuple);
            // The body is moved out and cleared after every read, so it never accumulates and each
            // chunk goes to the reader exactly once.
            std::string chunk = std::move(parser.get().body());
            parser.get().body().clear();
            // A true result from feed ends the exchange; too_large tells an oversized event apart
            // from a normal stop.
            if (reader.feed(chunk, on_data)) {
                if (reader.too_large()) co_return answer_too_large_text();
                co_return std::nullopt;
            }
            // A stream that closes without the reader stopping ends without error.
            if (rec == http::error::end_of_stream || rec == asio::error::eof) break;
            // need_buffer only means the parser wants another read, so the loop continues.
            if (rec && rec != http::error::need_buffer) co_return failed(rec, "reading the event stream");
        }
        co_return std::nullopt;
    }
    auto [rec, rn] = co_await http::async_read(s, buffer, parser, net::use_tuple);
    // For a non-stream body, the max_answer_bytes limit set above applies to the whole answer.
    if (rec == http::error::body_limit) co_return answer_too_large_text();
    if (rec) co_return failed(rec, "reading the answer");
    const std::string& text = parser.get().body();
    // For example, "HTTP 404 Not Found: " followed by at most 200 characters of the body.
    if (status / 100 != 2) {
        co_return fmt::format("HTTP {} {}{}{}", status, std::string(parser.get().reason()), text.empty() ? "" : ": ",
                              text.substr(0, 200));
    }
    // Accepted: the answer comes another way (an event stream).
    if (status == 202 || text.find_first_not_of(" \t\r\n") == std::string::npos) co_return std::nullopt;
    // The result of deliver is ignored here, since the exchange ends after this single body either
    // way.
    on_text_(text, server_to_client);
    deliver(text, on);
    co_return std::nullopt;
}

std::optional<std::string> HttpTransport::exchange(http::verb verb, const std::string& body, Clock::time_point deadline,
                                                   const OnMessage& on) {
    // 11 means HTTP/1.1.
    Request req{verb, target(), 11};
    req.set(http::field::host, up_.host_header());
    req.set(http::field::accept, "application/json, text/event-stream");
    if (verb == http::verb::post) req.set(http::field::content_type, "application/json");
    if (!session_id_.empty()) req.set("Mcp-Session-Id", session_id_);
    if (!version_.empty()) req.set("MCP-Protocol-Version", version_);
    // Extra headers are set last, and set replaces, so they override the defaults above.
    for (const auto& [k, v] : headers_) req.set(k, v);
    req.body() = body;
    req.prepare_payload();

    // A fresh io_context per call makes exchange synchronous: run returns once the spawned
    // coroutine finishes.
    asio::io_context io;
    net::UpstreamClient client(io.get_executor(), up_);
    std::optional<std::string> error;
    // The time left is truncated to whole seconds and raised to at least one, so with 0.4 s left
    // the connection still gets 1 s.
    auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now());
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto cerr = co_await client.with_connection(
                [&](auto& s, bool) -> asio::awaitable<net::Exchanged> {
                    error = co_await exchange_on(s, req, deadline, on);
                    co_return net::Exchanged{};
                },
                std::max(left, std::chrono::seconds(1)));
            // A connection failure replaces any error set inside the exchange.
            if (cerr) error = fmt::format("cannot connect to {}: {}", up_.host_header(), cerr->message);
        },
        asio::detached);
    io.run();
    return error;
}

std::string HttpTransport::target() const {
    // An empty path becomes "/", and the query, if any, is appended after '?'.
    std::string t = up_.path.empty() ? "/" : up_.path;
    if (!up_.query.empty()) t += "?" + up_.query;
    return t;
}

}  // namespace corvid::sidecar::mcp
