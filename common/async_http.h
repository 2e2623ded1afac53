#pragma once

// The steps every HTTP client over Boost.Beast takes, asynchronous, for
// the blocking http_send of http_client.h (which runs them on an
// io_context of its own) and the sidecar's upstream client: looking up
// and connecting, TLS, and one request with its whole answer. The TLS
// set-up lives here alone: the server is named (SNI) and its certificate
// must be valid for that name and come from an authority the system
// trusts (OpenSSL's default store, which SSL_CERT_FILE and SSL_CERT_DIR
// replace).

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace corvid::common::async_http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Endpoints = asio::ip::tcp::resolver::results_type;
using Clock = std::chrono::steady_clock;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A reply's head may not be longer than this.
inline constexpr std::size_t max_head_bytes = 1u << 20;
// A reply's body may not be longer than this unless the caller says
// otherwise (HttpRequest::max_response_bytes).
inline constexpr std::size_t max_body_bytes = 64u << 20;

// Makes `tls` (a client context) trust the system's authorities and refuse
// a server whose certificate they do not vouch for.
void verify_servers(asio::ssl::context& tls);
// The same with the authorities of the PEM file `authorities` instead of
// the system's: none when they are read, else why not.
std::optional<std::string> verify_servers(asio::ssl::context& tls, const std::filesystem::path& authorities);

// Why no connection could be made.
struct ConnectError {
    enum class Stage {
        resolve,
        connect,
        tls,
        setup,  // the client's own: the server's name could not be given to TLS
    } stage;
    std::string message;  // the system's reason ("TLS: …" for the handshake)

    // The text for the request's caller: "cannot resolve <host>: …",
    // "cannot connect to <host_and_port>: …", or the message itself.
    std::string describe(const std::string& host, const std::string& host_and_port) const;
};

// Looks up `host` and `port`.
asio::awaitable<std::variant<Endpoints, ConnectError>> resolve(asio::any_io_executor executor, const std::string& host,
                                                               const std::string& port);

// Connects `s` to one of `endpoints` with TCP_NODELAY set; a TLS stream
// then names `host` to the server, checks its certificate against it and
// completes the handshake. `limit` bounds the connect and the handshake
// each (none: the caller bounds them).
asio::awaitable<std::optional<ConnectError>> open(PlainStream& s, const std::string& host, const Endpoints& endpoints,
                                                  std::optional<std::chrono::seconds> limit);
asio::awaitable<std::optional<ConnectError>> open(TlsStream& s, const std::string& host, const Endpoints& endpoints,
                                                  std::optional<std::chrono::seconds> limit);

// An error of a kept connection that the server closed while it was idle.
bool closed_while_idle(const beast::error_code& ec);

// When a request must be done by: `at`, which is `limit` after it began.
struct Deadline {
    Clock::time_point at;
    std::chrono::milliseconds limit;
};

// A whole answer, or why there is none.
struct Answer {
    bool replied = false;
    unsigned status = 0;
    std::string body;
    std::string error;            // when not replied: the text for the caller
    beast::error_code failure;    // the error behind `error`
    bool too_large = false;       // the body passed its limit
    bool timed_out = false;       // the deadline passed
    bool answer_started = false;  // some of the answer had arrived
    bool keep_alive = false;      // the server keeps the connection open
    std::string location;         // a redirect's (3xx) Location, when it has one
    bool not_kept = false;        // exchange_streamed: the body could not be kept

    // Nothing was answered on a kept connection because the server had
    // closed it: the request may go again on a new one.
    bool closed_unanswered() const { return !replied && !answer_started && closed_while_idle(failure); }
};

// Sends `req` over `s` as it is and reads the whole answer, its body up to
// `max_body` bytes (none after HEAD), all before `deadline` when one is
// given (none: the caller bounds it).
template <class Stream>
asio::awaitable<Answer> exchange(Stream& s, const http::request<http::string_body>& req, std::size_t max_body,
                                 std::optional<Deadline> deadline);

extern template asio::awaitable<Answer> exchange(PlainStream&, const http::request<http::string_body>&, std::size_t,
                                                 std::optional<Deadline>);
extern template asio::awaitable<Answer> exchange(TlsStream&, const http::request<http::string_body>&, std::size_t,
                                                 std::optional<Deadline>);

// Where exchange_streamed puts an answer's body as it comes, and whom it
// tells that the transfer moves.
struct BodyOut {
    // Once the head has come (the answer's status and location are set):
    // whether the body is wanted; one that is not is read and dropped.
    std::function<bool(const Answer&)> wanted;
    // The next piece of a wanted body: false when it cannot be kept, which
    // ends the exchange (`not_kept`).
    std::function<bool(std::string_view)> keep;
    // Some of the request went, or some of the answer came.
    std::function<void()> moved;
};

// exchange() for a body that goes elsewhere than into memory, or a
// transfer watched for stalls: the request goes out piece by piece and the
// answer comes in pieces, each handed to `out` (`Answer::body` stays
// empty), the body bounded by `max_body` as there. The caller bounds the
// time.
template <class Stream>
asio::awaitable<Answer> exchange_streamed(Stream& s, const http::request<http::string_body>& req, std::size_t max_body,
                                          const BodyOut& out);

extern template asio::awaitable<Answer> exchange_streamed(PlainStream&, const http::request<http::string_body>&,
                                                          std::size_t, const BodyOut&);
extern template asio::awaitable<Answer> exchange_streamed(TlsStream&, const http::request<http::string_body>&,
                                                          std::size_t, const BodyOut&);

}  // namespace corvid::common::async_http
