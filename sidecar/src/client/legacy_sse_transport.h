#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "client/http_transport.h"
#include "client/transport.h"
#include "common/result.h"
#include "net/upstream.h"

namespace corvid::sidecar::mcp {

// The older HTTP+SSE transport: a GET opens the server's event stream,
// whose first `endpoint` event names where to POST our messages; every
// answer comes on the stream. The stream is read on a thread of its own.
class LegacySseTransport final : public Transport {
public:
    LegacySseTransport(net::Upstream up, std::vector<std::pair<std::string, std::string>> headers, OnText on_text)
        : up_(std::move(up)), headers_(std::move(headers)), on_text_(std::move(on_text)) {}
    ~LegacySseTransport() override { close(); }

    // Opens the stream and waits for its endpoint; the error tells why not.
    std::optional<std::string> open(Clock::time_point deadline);

    std::optional<std::string> send(const std::string& text, Clock::time_point deadline, const OnMessage& on) override;
    std::optional<std::string> pump(Clock::time_point deadline, const OnMessage& on) override;
    void close() override;
    const char* name() const override { return "sse"; }

private:
    boost::asio::awaitable<void> read_stream(Clock::time_point deadline);

    template <class Stream>
    boost::asio::awaitable<std::string> read_events(Stream& s, Clock::time_point deadline);

    // The endpoint event's URL, relative to the stream's; it must be on the
    // same origin (our headers go there).
    Result<net::Upstream> resolve_endpoint(std::string_view data) const;

    // The stream has ended, for the first reason given.
    void end(std::string why);

    net::Upstream up_;
    std::vector<std::pair<std::string, std::string>> headers_;
    OnText on_text_;
    std::unique_ptr<HttpTransport> poster_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<net::Upstream> endpoint_;
    // The messages that came and wait to be read; a server that sends more
    // than this ahead is dropped.
    static constexpr std::size_t max_queued_bytes = 2 * max_answer_bytes;
    std::deque<std::string> queue_;
    std::size_t queued_bytes_ = 0;
    std::optional<std::string> ended_;
    std::thread thread_;
    boost::asio::io_context io_;  // last: its handlers go before the members they use
};

}  // namespace corvid::sidecar::mcp
