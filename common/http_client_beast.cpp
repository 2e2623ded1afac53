// http_send over Boost.Beast and OpenSSL, for programs that must start fast
// (the sidecar's one-shot verbs): libcurl brings some thirty shared libraries
// with it, which cost more to load than the verbs take to run. It keeps the
// contract of http_client.h: no proxy from the environment, no redirects, no
// "Expect: 100-continue". http_send uses one connection per call,
// HttpConnection keeps one open between requests. The connecting, TLS and
// reading are async_http.h's, shared with the sidecar's upstream client;
// each request runs them on an io_context of its own, within its time
// limit.
#include "common/http_client.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <variant>

#include "common/async_http.h"

namespace corvid::common {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;

HttpResult client_error(std::string text) {
    HttpResult r;
    r.outcome = HttpResult::Outcome::ClientError;
    r.error = std::move(text);
    return r;
}

HttpResult no_reply(std::string text) {
    HttpResult r;
    r.outcome = HttpResult::Outcome::NoReply;
    r.error = std::move(text);
    return r;
}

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
    if (!std::all_of(t.port.begin(), t.port.end(), [](char c) { return c >= '0' && c <= '9'; }) || t.port.size() > 5 ||
        std::stoi(t.port) > 65535) {
        return "bad port in " + url;
    }
    t.host_header = std::string(u.encoded_host_and_port());
    t.path_and_query = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
    if (u.has_query()) t.path_and_query += "?" + std::string(u.encoded_query());
    return t;
}

// What one exchange learnt besides its result.
struct Exchanged {
    bool answer_started = false;  // some of the reply arrived
    bool keep_alive = false;      // the server keeps the connection open
};

template <class Stream>
asio::awaitable<HttpResult> exchange(Stream& stream, const http::request<http::string_body>& req, std::size_t max_bytes,
                                     Exchanged& seen) {
    // No deadline of its own: run_request's time limit covers the request.
    async_http::Answer answer = co_await async_http::exchange(stream, req, max_bytes, std::nullopt);
    seen.answer_started = answer.answer_started;
    seen.keep_alive = answer.keep_alive;
    if (answer.too_large) co_return client_error(std::move(answer.error));
    if (!answer.replied) co_return no_reply(std::move(answer.error));
    HttpResult r;
    r.outcome = HttpResult::Outcome::Reply;
    r.status = static_cast<long>(answer.status);
    r.body = std::move(answer.body);
    co_return r;
}

// One connection to one scheme, host and port; kept between requests by
// HttpConnection, used once by http_send.
struct Link {
    asio::io_context ioc{1};
    std::string key;  // "scheme://host:port" of the open connection, empty when none
    std::optional<async_http::PlainStream> plain;
    std::optional<ssl::context> tls;
    std::optional<async_http::TlsStream> secure;

    // Set when the request ran out of time: what is still under way ends
    // without trying again.
    bool abandoned = false;
    // What each new connection must pass first (HttpConnection::set_check).
    std::shared_ptr<const ConnectionCheck> check;

    bool open() const { return !key.empty(); }

    // Ends the connection: what waits on it finishes with an error. The
    // streams stay until nothing uses them any more.
    void shut() {
        boost::system::error_code ignored;
        if (plain) plain->socket().close(ignored);
        if (secure) beast::get_lowest_layer(*secure).socket().close(ignored);
        key.clear();
    }

    void close() {
        shut();
        plain.reset();
        secure.reset();
        tls.reset();
    }
};

std::string link_key(const Target& t) { return (t.tls ? "https://" : "http://") + t.host + ":" + t.port; }

asio::awaitable<std::optional<HttpResult>> connect(Link& link, const Target& t) {
    auto resolved = co_await async_http::resolve(link.ioc.get_executor(), t.host, t.port);
    std::optional<async_http::ConnectError> error;
    if (auto* failed = std::get_if<async_http::ConnectError>(&resolved)) {
        error = std::move(*failed);
    } else if (link.abandoned) {
        co_return no_reply("abandoned");
    } else if (!t.tls) {
        link.plain.emplace(link.ioc);
        error = co_await async_http::open(*link.plain, t.host, std::get<async_http::Endpoints>(resolved), std::nullopt);
    } else {
        link.tls.emplace(ssl::context::tls_client);
        async_http::verify_servers(*link.tls);
        link.secure.emplace(link.ioc, *link.tls);
        error =
            co_await async_http::open(*link.secure, t.host, std::get<async_http::Endpoints>(resolved), std::nullopt);
    }
    if (!error) {
        link.key = link_key(t);
        co_return std::nullopt;
    }
    std::string text = error->describe(t.host, t.host_header);
    if (error->stage == async_http::ConnectError::Stage::setup) co_return client_error(std::move(text));
    co_return no_reply(std::move(text));
}

std::variant<http::request<http::string_body>, HttpResult> build_request(const HttpRequest& request, const Target& t,
                                                                         bool keep_alive);

HttpResult check_failed(std::string why) {
    HttpResult r = no_reply(std::move(why));
    r.check_failed = true;
    return r;
}

// Runs the link's check on the connection just opened: none when it passed.
asio::awaitable<std::optional<HttpResult>> check_connection(Link& link, const Target& t) {
    const ConnectionCheck& check = *link.check;
    auto& socket = link.plain ? link.plain->socket() : beast::get_lowest_layer(*link.secure).socket();
    boost::system::error_code lec, rec;
    auto local = socket.local_endpoint(lec);
    auto remote = socket.remote_endpoint(rec);
    if (lec || rec) co_return no_reply("the connection closed at once");
    ConnectionEnds ends{local.address().to_string(), local.port(), remote.address().to_string(), remote.port()};
    std::optional<HttpRequest> probe = check.probe ? check.probe(ends) : std::nullopt;
    if (!probe) {
        std::string why = check.verdict(ends, nullptr, nullptr);
        co_return why.empty() ? std::nullopt : std::optional<HttpResult>(check_failed(std::move(why)));
    }
    auto target = parse_target(probe->url);
    if (auto* error = std::get_if<std::string>(&target)) co_return client_error(*error);
    if (link_key(std::get<Target>(target)) != link_key(t)) co_return client_error("a check must go to the same server");
    auto built = build_request(*probe, std::get<Target>(target), true);
    if (auto* error = std::get_if<HttpResult>(&built)) co_return std::move(*error);
    const auto& req = std::get<http::request<http::string_body>>(built);
    Exchanged seen;
    HttpResult answer;
    if (link.plain) {
        answer = co_await exchange(*link.plain, req, probe->max_response_bytes, seen);
    } else {
        answer = co_await exchange(*link.secure, req, probe->max_response_bytes, seen);
    }
    if (link.abandoned) co_return no_reply("abandoned");
    std::string why = check.verdict(ends, &*probe, &answer);
    if (why.empty() && !seen.keep_alive) why = "the server closed the connection after the check";
    if (!why.empty()) co_return check_failed(std::move(why));
    co_return std::nullopt;
}

asio::awaitable<HttpResult> send_on(Link& link, const Target& t, const http::request<http::string_body>& req,
                                    std::size_t max_bytes) {
    if (link.open() && link.key != link_key(t)) link.close();
    // A kept connection the server closed meanwhile fails before any answer
    // arrives: the request then goes once more, on a new connection.
    for (bool reused = link.open();; reused = false) {
        if (!link.open()) {
            auto failed = co_await connect(link, t);
            if (link.abandoned) co_return no_reply("abandoned");
            if (!failed && link.check) failed = co_await check_connection(link, t);
            if (link.abandoned) co_return no_reply("abandoned");
            if (failed) {
                link.close();
                co_return std::move(*failed);
            }
        }
        Exchanged seen;
        HttpResult r;
        if (link.plain) {
            r = co_await exchange(*link.plain, req, max_bytes, seen);
        } else {
            r = co_await exchange(*link.secure, req, max_bytes, seen);
        }
        if (link.abandoned) co_return r;
        if (!seen.keep_alive) link.close();
        if (reused && r.outcome == HttpResult::Outcome::NoReply && !seen.answer_started) continue;
        co_return r;
    }
}

// The request as it goes on the wire, or the reason it cannot.
std::variant<http::request<http::string_body>, HttpResult> build_request(const HttpRequest& request, const Target& t,
                                                                         bool keep_alive) {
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
        if (name.empty() || name.find_first_of("\r\n: ") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos) {
            return client_error("invalid header " + name);
        }
        // The length is the body's own, and the connection is ours to manage.
        if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
            beast::iequals(name, "Connection")) {
            continue;
        }
        host_given |= beast::iequals(name, "Host");
        req.insert(name, value);
    }
    if (!host_given) req.set(http::field::host, t.host_header);
    if (!keep_alive) req.set(http::field::connection, "close");
    if (request.body) {
        req.body() = *request.body;
        req.prepare_payload();
    } else if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
        // A body-less POST still says so.
        req.content_length(0);
    }
    return req;
}

HttpResult run_request(Link& link, const HttpRequest& request, bool keep_alive) {
    // The feed's options are the libcurl build's alone.
    if (request.https_only || request.max_redirects > 0 || request.ca_file || request.download_to ||
        request.stall_limit.count() > 0)
        return client_error("this HTTP client does not follow redirects, download into files or take a CA file");
    auto target = parse_target(request.url);
    if (auto* error = std::get_if<std::string>(&target)) return client_error(*error);
    const Target& t = std::get<Target>(target);
    auto built = build_request(request, t, keep_alive);
    if (auto* error = std::get_if<HttpResult>(&built)) return std::move(*error);
    const auto& req = std::get<http::request<http::string_body>>(built);

    std::optional<HttpResult> result;
    link.ioc.restart();
    asio::co_spawn(link.ioc, send_on(link, t, req, request.max_response_bytes),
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
    link.ioc.run_for(std::max(request.timeout, std::chrono::milliseconds(1)));
    if (result) return *result;
    // Out of time: end the connection and let the request's work unwind
    // before its request and link go away.
    link.abandoned = true;
    link.shut();
    link.ioc.restart();
    link.ioc.run();
    link.close();
    link.abandoned = false;
    HttpResult late = no_reply("the request timed out after " + std::to_string(request.timeout.count()) + " ms");
    late.timed_out = true;
    return late;
}

}  // namespace

HttpResult http_send(const HttpRequest& request) {
    Link link;
    return run_request(link, request, false);
}

HttpConnection::HttpConnection() : handle_(new Link) {}

HttpConnection::~HttpConnection() { delete static_cast<Link*>(handle_); }

void HttpConnection::set_check(ConnectionCheck check) {
    check_ = std::make_shared<const ConnectionCheck>(std::move(check));
    static_cast<Link*>(handle_)->check = check_;
}

HttpResult HttpConnection::send(const HttpRequest& request) {
    return run_request(*static_cast<Link*>(handle_), request, true);
}

}  // namespace corvid::common
