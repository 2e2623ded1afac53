/*
 * Implements the asynchronous steps the header declares: resolve turns a host and port into
 * endpoints or a ConnectError, open connects a plain or TLS stream, and exchange or
 * exchange_streamed sends one request and parses one reply on that opened stream. Both exchanges
 * fill an Answer whose flags (too_large, timed_out, answer_started, not_kept) separate the ways a
 * reply can fail. Together with closed_while_idle, these flags let a caller tell that a kept
 * connection was dropped before anything came back. Time limits are set as the lowest tcp_stream's
 * expiry and cleared again once a step has gone through, so they cannot cut off a later step on a
 * kept stream.
 */
#include "common/async_http.h"

#include <vector>

#include "common/read_limits.h"

namespace corvid::common::async_http {

namespace {

using tcp = asio::ip::tcp;

// Beast's own reads take at most this much at once.
constexpr std::size_t read_size = 64u << 10;

// async_connect tries the endpoints in turn until one accepts. On failure the expiry is left set,
// but the stream is not used for anything else.
asio::awaitable<std::optional<ConnectError>> connect_tcp(PlainStream& s, const Endpoints& endpoints,
                                                         std::optional<std::chrono::seconds> limit) {
    if (limit) s.expires_after(*limit);
    auto [cec, ep] = co_await s.async_connect(endpoints, use_tuple);
    if (cec) co_return ConnectError{ConnectError::Stage::connect, cec.message()};
    // Clears the connect limit so that its timer cannot end later reads on this connection.
    if (limit) s.expires_never();
    beast::error_code ignored;
    // A failure to turn off Nagle batching is ignored, because the connection still works without
    // TCP_NODELAY.
    s.socket().set_option(tcp::no_delay(true), ignored);
    co_return std::nullopt;
}

// A redirect's target, when the answer is one.
template <class Fields>
std::string location_of(unsigned status, const Fields& fields) {
    // Only a 3xx answer yields a target: 302 with "Location: /x" gives "/x", while 200 with a
    // Location header, or a 3xx without one, gives "".
    if (status < 300 || status > 399) return {};
    auto it = fields.find(http::field::location);
    return it == fields.end() ? std::string() : std::string(it->value());
}

// A reply whose body passed `max_body`, read up to there.
void too_large(Answer& answer, const beast::error_code& ec, std::size_t max_body) {
    // Sets `failure` and the text but leaves `replied` false, so the partial body is never
    // presented as an answer.
    answer.failure = ec;
    answer.too_large = true;
    answer.error = "the reply is larger than " + std::to_string(max_body) + " bytes";
}

}  // namespace

void verify_servers(asio::ssl::context& tls) {
    // This is the throwing overload, so a store that cannot be opened raises an exception instead
    // of returning.
    tls.set_default_verify_paths();
    tls.set_verify_mode(asio::ssl::verify_peer);
}

std::optional<std::string> verify_servers(asio::ssl::context& tls, const std::filesystem::path& authorities) {
    beast::error_code ec;
    // Uses the error_code overload so that a bad file comes back as text; in that case the verify
    // mode is left as it was.
    tls.load_verify_file(authorities.string(), ec);
    if (ec) return "cannot read the certificate authorities in " + authorities.string() + ": " + ec.message();
    tls.set_verify_mode(asio::ssl::verify_peer);
    return std::nullopt;
}

// The tls and setup stages return the message alone, because it already carries its own context
// ("TLS: …" or the setup reason).
std::string ConnectError::describe(const std::string& host, const std::string& host_and_port) const {
    switch (stage) {
        case Stage::resolve: return "cannot resolve " + host + ": " + message;
        case Stage::connect: return "cannot connect to " + host_and_port + ": " + message;
        case Stage::tls:
        case Stage::setup: break;
    }
    return message;
}

asio::awaitable<std::variant<Endpoints, ConnectError>> resolve(asio::any_io_executor executor, const std::string& host,
                                                               const std::string& port) {
    tcp::resolver resolver(executor);
    auto [rec, results] = co_await resolver.async_resolve(host, port, use_tuple);
    if (rec) co_return ConnectError{ConnectError::Stage::resolve, rec.message()};
    co_return results;
}

// A plain stream has no use for the host name.
asio::awaitable<std::optional<ConnectError>> open(PlainStream& s, const std::string&, const Endpoints& endpoints,
                                                  std::optional<std::chrono::seconds> limit) {
    co_return co_await connect_tcp(s, endpoints, limit);
}

asio::awaitable<std::optional<ConnectError>> open(TlsStream& s, const std::string& host, const Endpoints& endpoints,
                                                  std::optional<std::chrono::seconds> limit) {
    // The server name must be on the SSL object before the handshake for the server to pick its
    // certificate. Host-name verification then rejects a certificate that does not match `host`,
    // on top of the peer verification set by verify_servers.
    if (!SSL_set_tlsext_host_name(s.native_handle(), host.c_str()))
        co_return ConnectError{ConnectError::Stage::setup, "cannot set the TLS server name"};
    s.set_verify_callback(asio::ssl::host_name_verification(host));
    auto& lowest = beast::get_lowest_layer(s);
    if (auto error = co_await connect_tcp(lowest, endpoints, limit)) co_return error;
    // The handshake gets a fresh `limit` of its own, so connect and handshake together may take up
    // to twice `limit`.
    if (limit) lowest.expires_after(*limit);
    auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (limit) lowest.expires_never();
    if (hec) co_return ConnectError{ConnectError::Stage::tls, "TLS: " + hec.message()};
    co_return std::nullopt;
}

bool closed_while_idle(const beast::error_code& ec) {
    // Each of these four codes means the peer had already closed its end; closed_unanswered relies
    // on them.
    return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe;
}

// Here the deadline is an absolute time covering both the write and the read, unlike open's
// separate limit per step. A timeout is reported as timed_out only when a deadline was given; any
// other error becomes read_failure's text.
template <class Stream>
asio::awaitable<Answer> exchange(Stream& s, const http::request<http::string_body>& req, std::size_t max_body,
                                 std::optional<Deadline> deadline) {
    Answer answer;
    beast::flat_buffer buffer = bounded_buffer(max_head_bytes, read_size);
    auto failed = [&](const beast::error_code& ec, const char* doing) {
        answer.failure = ec;
        if (deadline && ec == beast::error::timeout) {
            answer.timed_out = true;
            answer.error = "the request timed out after " + std::to_string(deadline->limit.count()) + " ms";
        } else {
            answer.error = std::string(doing) + " failed: " + read_failure(ec, buffer);
        }
    };
    auto& lowest = beast::get_lowest_layer(s);
    if (deadline) lowest.expires_at(deadline->at);
    auto [wec, wn] = co_await http::async_write(s, req, use_tuple);
    if (wec) {
        failed(wec, "sending the request");
        co_return answer;
    }
    http::response_parser<http::string_body> parser;
    parser.body_limit(max_body);
    parser.header_limit(max_head_bytes);
    // A HEAD reply announces a body length without sending the body, so without skip the parser
    // would wait for bytes that never come.
    if (req.method() == http::verb::head) parser.skip(true);
    auto [rec, rn] = co_await http::async_read(s, buffer, parser, use_tuple);
    if (deadline) lowest.expires_never();
    // Any parsed or buffered byte means the server answered, so closed_unanswered must not offer a
    // retry that could repeat the request.
    answer.answer_started = parser.got_some() || buffer.size() > 0;
    // The body limit is tested before the generic error so that it is reported as too_large and
    // not as a failed read.
    if (rec == http::error::body_limit) {
        too_large(answer, rec, max_body);
        co_return answer;
    }
    if (rec) {
        failed(rec, "reading the reply");
        co_return answer;
    }
    answer.replied = true;
    answer.status = parser.get().result_int();
    answer.location = location_of(answer.status, parser.get());
    // Moves the body out of the parser instead of copying a body that may be up to `max_body`
    // bytes.
    answer.body = std::move(parser.get().body());
    answer.keep_alive = parser.keep_alive();
    co_return answer;
}

// Writes through a serializer with async_write_some so that `out.moved` fires after each piece,
// letting a watcher see progress. No deadline is set here.
template <class Stream>
asio::awaitable<Answer> exchange_streamed(Stream& s, const http::request<http::string_body>& req, std::size_t max_body,
                                          const BodyOut& out) {
    Answer answer;
    beast::flat_buffer buffer = bounded_buffer(max_head_bytes, read_size);
    auto failed = [&](const beast::error_code& ec, const char* doing) {
        answer.failure = ec;
        answer.error = std::string(doing) + " failed: " + read_failure(ec, buffer);
    };
    http::serializer<true, http::string_body> serializer(req);
    while (!serializer.is_done()) {
        auto [wec, wn] = co_await http::async_write_some(s, serializer, use_tuple);
        if (wec) {
            failed(wec, "sending the request");
            co_return answer;
        }
        out.moved();
    }
    // With buffer_body, the parser writes body bytes straight into the caller's `piece` and lowers
    // body().size by the amount written.
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(max_body);
    parser.header_limit(max_head_bytes);
    if (req.method() == http::verb::head) parser.skip(true);
    std::vector<char> piece(64u << 10);
    bool wanted = false;
    // Each pass hands the parser the whole 64 KiB piece and counts what was filled afterwards. For
    // example, 1,000 body bytes lower size from 65,536 to 64,536, so n is 1,000. The status and
    // `wanted` are taken once, on the first pass after the head.
    for (bool head_seen = false;;) {
        bool piece_given = false;
        if (parser.is_header_done()) {
            if (!head_seen) {
                head_seen = true;
                answer.status = parser.get().result_int();
                answer.location = location_of(answer.status, parser.get());
                wanted = out.wanted(answer);
            }
            // Tested after the head so that an answer without a body (HEAD, or length 0) ends
            // without another read.
            if (parser.is_done()) break;
            parser.get().body().data = piece.data();
            parser.get().body().size = piece.size();
            piece_given = true;
        }
        auto [rec, rn] = co_await http::async_read_some(s, buffer, parser, use_tuple);
        // need_buffer only means that the piece is full; the next pass supplies it again.
        if (rec == http::error::need_buffer) rec = {};
        answer.answer_started = answer.answer_started || parser.got_some() || buffer.size() > 0;
        if (rn > 0) out.moved();
        if (piece_given) {
            const std::size_t n = piece.size() - parser.get().body().size;
            // An unwanted body is still read and dropped, so the connection stays usable. If
            // `keep` refuses a piece, the exchange ends at once.
            if (n > 0 && wanted && !out.keep(std::string_view(piece.data(), n))) {
                answer.not_kept = true;
                answer.error = "the body could not be kept";
                co_return answer;
            }
        }
        // Checked after the piece is kept, so the body up to the limit has already reached `out`.
        if (rec == http::error::body_limit) {
            too_large(answer, rec, max_body);
            co_return answer;
        }
        if (rec) {
            failed(rec, "reading the reply");
            co_return answer;
        }
    }
    // The status and location were set when the head arrived; `body` stays empty.
    answer.replied = true;
    answer.keep_alive = parser.keep_alive();
    co_return answer;
}

// Explicit instantiations for the two stream types; they match the header's extern template
// declarations.
template asio::awaitable<Answer> exchange(PlainStream&, const http::request<http::string_body>&, std::size_t,
                                          std::optional<Deadline>);
template asio::awaitable<Answer> exchange(TlsStream&, const http::request<http::string_body>&, std::size_t,
                                          std::optional<Deadline>);
template asio::awaitable<Answer> exchange_streamed(PlainStream&, const http::request<http::string_body>&, std::size_t,
                                                   const BodyOut&);
template asio::awaitable<Answer> exchange_streamed(TlsStream&, const http::request<http::string_body>&, std::size_t,
                                                   const BodyOut&);

}  // namespace corvid::common::async_http
