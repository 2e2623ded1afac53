#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/transport.h"
#include "net/upstream.h"

namespace corvid::sidecar::mcp {

// Streamable HTTP: each message is POSTed, and its answer comes back as
// JSON or as an event stream. The session's id and protocol version go
// with every request after initialize.
class HttpTransport final : public Transport {
public:
    HttpTransport(net::Upstream up, std::vector<std::pair<std::string, std::string>> headers, OnText on_text)
        : up_(std::move(up)), headers_(std::move(headers)), on_text_(std::move(on_text)) {}

    std::optional<std::string> send(const std::string& text, Clock::time_point deadline, const OnMessage& on) override;

    std::optional<std::string> pump(Clock::time_point, const OnMessage&) override {
        return std::string("the server's HTTP answer held no response");
    }

    void set_protocol_version(const std::string& v) override { version_ = v; }

    // The status of the last answer (0 before one came).
    unsigned last_status() const { return last_status_; }
    const net::Upstream& upstream() const { return up_; }
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
    const OnText& on_text() const { return on_text_; }

    void close() override;
    const char* name() const override { return "http"; }

private:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;

    std::optional<std::string> exchange(boost::beast::http::verb verb, const std::string& body,
                                        Clock::time_point deadline, const OnMessage& on);

    template <class Stream>
    boost::asio::awaitable<std::optional<std::string>> exchange_on(Stream& s, const Request& req,
                                                                   Clock::time_point deadline, const OnMessage& on);

    std::string target() const;

    net::Upstream up_;
    std::vector<std::pair<std::string, std::string>> headers_;
    OnText on_text_;
    std::string session_id_, version_;
    unsigned last_status_ = 0;
};

}  // namespace corvid::sidecar::mcp
