// http_send over Boost.Beast and OpenSSL, for programs that must start fast
// (the sidecar's one-shot verbs): libcurl brings some thirty shared libraries
// with it, which cost more to load than the verbs take to run. It keeps the
// contract of http_client.h: no proxy from the environment, no redirects, no
// "Expect: 100-continue", one connection per call.
#include "platform/http_client.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <variant>

namespace corvid::platform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Each awaited operation hands back its error code, and any results, as a tuple instead of
// throwing, so every step can turn its own failure into an outcome.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The request could not be formed, or the reply broke a limit the caller set; nothing about the
// server is implied.
HttpResult client_error(std::string text) {
    HttpResult r;
    r.outcome = HttpResult::Outcome::ClientError;
    r.error = std::move(text);
    return r;
}

// Nothing usable came back: the server could not be reached, or the exchange failed partway.
HttpResult no_reply(std::string text) {
    HttpResult r;
    r.outcome = HttpResult::Outcome::NoReply;
    r.error = std::move(text);
    return r;
}

// What a URL yields for connecting and for the request line. The host is the address as resolved,
// while host_header keeps the URL's own spelling, brackets and explicit port included.
struct Target {
    bool tls = false;
    std::string host;  // as resolved: an IPv6 address without its brackets
    std::string port;
    std::string host_header;
    std::string path_and_query;
};

std::variant<Target, std::string> parse_target(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return "malformed URL " + url;
    const auto& u = *parsed;
    Target t;
    if (u.scheme_id() == boost::urls::scheme::https) {
        t.tls = true;
    } else if (u.scheme_id() != boost::urls::scheme::http) {
        return "unsupported protocol in " + url;
    }
    t.host = std::string(u.host_address());
    if (t.host.empty()) return "no host in " + url;
    // (Boost.URL 1.81 reads "host:notaport/" as an empty port and a path.)
    if (!u.encoded_path().empty() && u.encoded_path().front() != '/') return "bad port in " + url;
    t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (t.tls ? "443" : "80");
    // The digit and length checks run first, so std::stoi never sees a non-number or a value that
    // overflows. "99999" passes them and is refused only by the 65535 bound.
    if (!std::all_of(t.port.begin(), t.port.end(), [](char c) { return c >= '0' && c <= '9'; }) || t.port.size() > 5 ||
        std::stoi(t.port) > 65535) {
        return "bad port in " + url;
    }
    t.host_header = std::string(u.encoded_host_and_port());
    // The request line needs a target, so an empty path becomes "/".
    t.path_and_query = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
    if (u.has_query()) t.path_and_query += "?" + std::string(u.encoded_query());
    return t;
}

// Writes the request and reads one reply over a stream that is already connected, plain TCP or TLS
// alike.
template <class Stream>
asio::awaitable<HttpResult> exchange(Stream& stream, http::request<http::string_body>& req, std::size_t max_bytes) {
    auto [wec, wn] = co_await http::async_write(stream, req, use_tuple);
    if (wec) co_return no_reply("sending the request failed: " + wec.message());
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // A body beyond max_bytes ends the read with body_limit, which is reported below as
    // ClientError rather than NoReply. Headers are capped at 1 MiB.
    parser.body_limit(max_bytes);
    parser.header_limit(1u << 20);
    // A reply to HEAD may announce a length it never sends; skip stops the parser from waiting for
    // that body.
    if (req.method() == http::verb::head) parser.skip(true);
    auto [rec, rn] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (rec == http::error::body_limit) co_return client_error("the reply is larger than " + std::to_string(max_bytes) + " bytes");
    if (rec) co_return no_reply("reading the reply failed: " + rec.message());
    HttpResult r;
    r.outcome = HttpResult::Outcome::Reply;
    r.status = static_cast<long>(parser.get().result_int());
    r.body = std::move(parser.get().body());
    co_return r;
}

// Resolves the host and connects to the first address that answers. For https it then verifies the
// peer against the system's default CA paths and the host name before the exchange.
asio::awaitable<HttpResult> send(asio::io_context& ioc, const Target& t, http::request<http::string_body> req,
                                 std::size_t max_bytes) {
    tcp::resolver resolver(ioc);
    auto [rec, results] = co_await resolver.async_resolve(t.host, t.port, use_tuple);
    if (rec) co_return no_reply("cannot resolve " + t.host + ": " + rec.message());
    if (!t.tls) {
        beast::tcp_stream stream(ioc);
        auto [cec, ep] = co_await stream.async_connect(results, use_tuple);
        if (cec) co_return no_reply("cannot connect to " + t.host_header + ": " + cec.message());
        // Turns off Nagle's delay, so the small request is not held back waiting for more data.
        stream.socket().set_option(tcp::no_delay(true));
        co_return co_await exchange(stream, req, max_bytes);
    }
    ssl::context tls(ssl::context::tls_client);
    tls.set_default_verify_paths();
    tls.set_verify_mode(ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> stream(ioc, tls);
    // SNI, so a server with several names presents the certificate for this one.
    if (!SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str())) co_return client_error("cannot set the TLS server name");
    stream.set_verify_callback(ssl::host_name_verification(t.host));
    auto [cec, ep] = co_await beast::get_lowest_layer(stream).async_connect(results, use_tuple);
    if (cec) co_return no_reply("cannot connect to " + t.host_header + ": " + cec.message());
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
    if (hec) co_return no_reply("TLS: " + hec.message());
    co_return co_await exchange(stream, req, max_bytes);
}

}  // namespace

// Rejects a bad URL, method or header before any network activity, builds the request, and runs
// send on an io_context of its own on the calling thread.
HttpResult http_send(const HttpRequest& request) {
    auto target = parse_target(request.url);
    if (auto* error = std::get_if<std::string>(&target)) return client_error(*error);
    const Target& t = std::get<Target>(target);
    if (request.method.empty() ||
        !std::all_of(request.method.begin(), request.method.end(), [](char c) { return c > ' ' && c < 127; })) {
        return client_error("invalid method " + request.method);
    }

    http::request<http::string_body> req;
    req.version(11);
    req.method_string(request.method);
    req.target(t.path_and_query);
    bool host_given = false;
    for (const auto& [name, value] : request.headers) {
        // A CR, LF, colon or space in a name, or a CR or LF in a value, could forge extra header
        // lines.
        if (name.empty() || name.find_first_of("\r\n: ") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos) {
            return client_error("invalid header " + name);
        }
        // The length is the body's own.
        if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding")) continue;
        // A Host header from the caller is kept; otherwise one is built from the URL below.
        host_given |= beast::iequals(name, "Host");
        req.insert(name, value);
    }
    if (!host_given) req.set(http::field::host, t.host_header);
    // Asks the server to close the connection after its reply, since each call uses a single
    // connection.
    req.set(http::field::connection, "close");
    if (request.body) {
        req.body() = *request.body;
        // Sets Content-Length from the body that was just assigned.
        req.prepare_payload();
    } else if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
        // A body-less POST still says so.
        req.content_length(0);
    }

    asio::io_context ioc(1);
    std::optional<HttpResult> result;
    asio::co_spawn(ioc, send(ioc, t, std::move(req), request.max_response_bytes),
                   [&](std::exception_ptr e, HttpResult r) {
                       if (e) {
                           try {
                               std::rethrow_exception(e);
                           } catch (const std::exception& ex) {
                               result = no_reply(ex.what());
                           }
                       } else {
                           result = std::move(r);
                       }
                   });
    // The time limit covers the whole request, the name lookup included.
    ioc.run_for(std::max(request.timeout, std::chrono::milliseconds(1)));
    // If the handler has not run by the deadline, the coroutine is still unfinished and the call
    // counts as timed out.
    if (!result) return no_reply("the request timed out after " + std::to_string(request.timeout.count()) + " ms");
    return *result;
}

}  // namespace corvid::platform
