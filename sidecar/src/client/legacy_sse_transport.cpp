/*
 * Runs an MCP session over the older HTTP+SSE scheme. open spawns a coroutine that GETs the
 * server's event stream on a private io_context run by its own thread, then blocks until the
 * stream names its message endpoint or ends. Messages are POSTed through an inner HttpTransport,
 * while the answers arrive on the stream and are queued for pump. The reader thread and the caller
 * share endpoint_, queue_, queued_bytes_ and ended_ under mutex_, with ready_ signalled on each
 * change. open must succeed before send or pump can do anything, and close stops the io_context
 * and joins the thread.
 */
#include "client/legacy_sse_transport.h"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url.hpp>

#include "capture/record.h"
#include "client/sse.h"
#include "common/read_limits.h"
#include "net/upstream_client.h"

namespace corvid::sidecar::mcp {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

}  // namespace

// The coroutine is spawned before the thread starts, so io_.run has work and does not return at
// once.
std::optional<std::string> LegacySseTransport::open(Clock::time_point deadline) {
    asio::co_spawn(io_, read_stream(deadline), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    std::unique_lock lock(mutex_);
    // "timeout" is the exact text the client's start compares against to report a timed-out
    // initialize.
    if (!ready_.wait_until(lock, deadline, [&] { return endpoint_ || ended_; })) return std::string("timeout");
    // The stream ended before naming an endpoint, so the first reason end recorded is returned.
    if (!endpoint_) return *ended_;
    // The lock is still held here, so the reader thread sees poster_ set together with endpoint_
    // and ignores any later endpoint event.
    poster_ = std::make_unique<HttpTransport>(std::move(*endpoint_), headers_, on_text_);
    return std::nullopt;
}

std::optional<std::string> LegacySseTransport::send(const std::string& text, Clock::time_point deadline,
                                                    const OnMessage& on) {
    if (!poster_) return std::string("the event stream is not open");
    auto error = poster_->send(text, deadline, on);
    // A status of 300 or more means the error came from the endpoint's own answer, so the text
    // says so; other errors pass unchanged.
    if (error && poster_->last_status() >= 300) return fmt::format("{} (the message endpoint refused it)", *error);
    return error;
}

std::optional<std::string> LegacySseTransport::pump(Clock::time_point deadline, const OnMessage& on) {
    for (;;) {
        std::string data;
        {
            std::unique_lock lock(mutex_);
            if (!ready_.wait_until(lock, deadline, [&] { return !queue_.empty() || ended_; }))
                return std::string("timeout");
            // The queue is drained before the end reason is reported, so messages that came before
            // the stream ended are still delivered.
            if (queue_.empty()) return *ended_;
            data = std::move(queue_.front());
            queue_.pop_front();
            // Mirrors the addition in read_events, so the cap counts only messages not yet taken.
            queued_bytes_ -= data.size();
        }
        on_text_(data, server_to_client);
        // A true from deliver ends the pump with success; otherwise the next queued message is
        // awaited.
        if (deliver(data, on)) return std::nullopt;
    }
}

void LegacySseTransport::close() {
    // Stopping the io_context first ends the stream reader, so run returns and the join cannot
    // hang on the open stream.
    io_.stop();
    if (thread_.joinable()) thread_.join();
    poster_.reset();
}

template <class Stream>
asio::awaitable<std::string> LegacySseTransport::read_events(Stream& s, Clock::time_point deadline) {
    std::string target = up_.path.empty() ? "/" : up_.path;
    if (!up_.query.empty()) target += "?" + up_.query;
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, up_.host_header());
    req.set(http::field::accept, "text/event-stream");
    req.set(http::field::cache_control, "no-cache");
    // The caller's headers are set after the fixed ones and replace any field of the same name.
    for (const auto& [k, v] : headers_) req.set(k, v);
    // The deadline covers only the write and the response head; the body is a stream that stays
    // open.
    beast::get_lowest_layer(s).expires_at(deadline);
    auto [wec, wn] = co_await http::async_write(s, req, net::use_tuple);
    if (wec) co_return fmt::format("GET failed: {}", wec.message());
    beast::flat_buffer buffer = common::bounded_buffer();
    http::response_parser<http::string_body> parser;
    // The body has no overall limit; growth is bounded instead by the reader's per-event
    // max_answer_bytes and by max_queued_bytes.
    parser.body_limit(boost::none);
    auto [hec, hn] = co_await http::async_read_header(s, buffer, parser, net::use_tuple);
    if (hec == beast::error::timeout) co_return std::string("timeout");
    if (hec) co_return fmt::format("GET failed: {}", hec.message());
    const auto& head = parser.get();
    // Only the media type's prefix is compared, so a value such as "text/event-stream;
    // charset=utf-8" is accepted.
    const bool sse = std::string_view(head[http::field::content_type]).rfind("text/event-stream", 0) == 0;
    if (head.result_int() != 200 || !sse)
        co_return fmt::format("GET answered HTTP {} {}{}", head.result_int(), std::string(head.reason()),
                              sse ? "" : " without an event stream");
    // The stream stays open for the whole session.
    beast::get_lowest_layer(s).expires_never();
    SseReader reader(max_answer_bytes);
    std::optional<std::string> refused;
    // Returning true stops the reader; refused then holds why the stream is given up.
    auto on_event = [&](std::string_view event, std::string_view data) {
        if (event == "endpoint") {
            auto endpoint = resolve_endpoint(data);
            if (!endpoint) {
                refused = endpoint.error();
                return true;
            }
            std::lock_guard lock(mutex_);
            // Only the first endpoint counts; later endpoint events change nothing.
            if (!endpoint_ && !poster_) endpoint_ = std::move(*endpoint);
        } else if (event == "message") {
            std::lock_guard lock(mutex_);
            // With a cap of 2000 bytes and 1500 already waiting, a 600-byte message is refused and
            // the whole stream ends.
            if (queued_bytes_ + data.size() > max_queued_bytes) {
                refused = fmt::format("the server sent more than {} bytes of messages not yet read", max_queued_bytes);
                return true;
            }
            queued_bytes_ += data.size();
            queue_.emplace_back(data);
        }
        ready_.notify_all();
        return false;
    };
    while (!parser.is_done()) {
        auto [rec, rn] = co_await http::async_read_some(s, buffer, parser, net::use_tuple);
        // The parsed body is moved out and cleared after each read, so the reader sees each byte
        // once and the parser's body never grows.
        std::string chunk = std::move(parser.get().body());
        parser.get().body().clear();
        reader.feed(chunk, on_event);
        if (refused) co_return *refused;
        if (reader.too_large()) co_return answer_too_large_text();
        // The end of the stream is checked only after feeding, so the last bytes still reach the
        // reader.
        if (rec == http::error::end_of_stream || rec == asio::error::eof) break;
        // need_buffer only means the parser wants more input, so the loop reads again.
        if (rec && rec != http::error::need_buffer)
            co_return fmt::format("reading the event stream failed: {}", common::read_failure(rec, buffer));
    }
    co_return std::string("the server's event stream ended");
}

asio::awaitable<void> LegacySseTransport::read_stream(Clock::time_point deadline) {
    net::UpstreamClient client(co_await asio::this_coro::executor, up_);
    // The connection limit is whatever remains of the deadline, truncated to seconds and raised to
    // at least 1 s: 300 ms left becomes 0 s, then 1 s.
    auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now());
    auto cerr = co_await client.with_connection(
        [&](auto& s, bool) -> asio::awaitable<net::Exchanged> {
            // Every outcome of read_events goes to end, so a waiting open or pump always wakes.
            end(co_await read_events(s, deadline));
            co_return net::Exchanged{};
        },
        std::max(left, std::chrono::seconds(1)));
    if (cerr) end(fmt::format("cannot connect to {}: {}", up_.host_header(), cerr->message));
}

Result<net::Upstream> LegacySseTransport::resolve_endpoint(std::string_view data) const {
    std::string base_text = up_.origin() + (up_.path.empty() ? "/" : up_.path);
    auto base = boost::urls::parse_uri(base_text);
    auto ref = boost::urls::parse_uri_reference(data);
    if (base.has_error() || ref.has_error())
        return make_error(fmt::format("the endpoint event is not a URL: {}", data));
    boost::urls::url resolved(*base);
    if (resolved.resolve(*ref).has_error()) return make_error(fmt::format("the endpoint event is not a URL: {}", data));
    auto up = net::parse_upstream(resolved.buffer());
    // A URL on another origin is refused, since the caller's headers would follow the POSTs there.
    if (!up || up->origin() != up_.origin())
        return make_error(fmt::format("the endpoint {} is not on {}", std::string(resolved.buffer()), up_.origin()));
    return *up;
}

void LegacySseTransport::end(std::string why) {
    {
        std::lock_guard lock(mutex_);
        // Only the first reason is kept, so a later failure while shutting down does not replace
        // the real cause.
        if (!ended_) ended_ = std::move(why);
    }
    ready_.notify_all();
}

}  // namespace corvid::sidecar::mcp
