// http_send and HttpConnection over Boost.Beast and OpenSSL. It keeps the
// contract of http_client.h: no proxy from the environment, no redirect
// unless told, no "Expect: 100-continue". http_send uses one connection
// per call, HttpConnection keeps one open between requests. The
// connecting, TLS and reading are async_http.h's, shared with the
// sidecar's upstream client; each request runs them on an io_context of
// its own, within its time limit (and its stall limit).
#include "common/http_client.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cstdio>
#include <variant>

#include "common/async_http.h"

namespace corvid::common {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using async_http::Clock;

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

std::string link_key(const Target& t) { return (t.tls ? "https://" : "http://") + t.host + ":" + t.port; }

// How the answers of one call are read, besides the request itself.
struct Reading {
    std::size_t max_bytes = 0;
    bool follow = false;        // redirects are followed (max_redirects > 0)
    std::FILE* file = nullptr;  // the body goes here when set
    std::string file_name;      // its name, for the error
    bool piecewise = false;     // read in pieces: into the file, or watched for stalls
    bool wants(const async_http::Answer& a) const { return !(follow && !a.location.empty()); }
};

// What one exchange learnt besides its result.
struct Exchanged {
    bool answer_started = false;  // some of the reply arrived
    bool keep_alive = false;      // the server keeps the connection open
    std::string location;         // a redirect's target
};

// One connection to one scheme, host and port; kept between requests by
// HttpConnection, used once by http_send.
struct Link {
    asio::io_context ioc{1};
    std::string key;  // "scheme://host:port" of the open connection, empty when none
    std::optional<async_http::PlainStream> plain;
    std::optional<ssl::context> tls;
    std::optional<async_http::TlsStream> secure;
    // The authorities a TLS connection trusts instead of the system's.
    std::optional<std::filesystem::path> authorities;

    // Set when the request ran out of time: what is still under way ends
    // without trying again.
    bool abandoned = false;
    // What each new connection must pass first (HttpConnection::set_check).
    std::shared_ptr<const ConnectionCheck> check;
    // When the request under way last moved (began, made or checked a
    // connection, sent or read bytes), for its stall limit.
    Clock::time_point last_moved;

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

template <class Stream>
asio::awaitable<HttpResult> exchange(Link& link, Stream& stream, const http::request<http::string_body>& req,
                                     const Reading& how, Exchanged& seen) {
    // No deadline of its own: run_request's time limit covers the request.
    async_http::Answer answer;
    HttpResult r;
    if (!how.piecewise) {
        answer = co_await async_http::exchange(stream, req, how.max_bytes, std::nullopt);
        r.body = std::move(answer.body);
    } else {
        async_http::BodyOut out;
        bool into_file = false;
        out.wanted = [&](const async_http::Answer& head) {
            into_file = how.file != nullptr && how.wants(head);
            return how.wants(head);
        };
        out.keep = [&](std::string_view piece) {
            if (!into_file) {
                r.body.append(piece);
                return true;
            }
            return std::fwrite(piece.data(), 1, piece.size(), how.file) == piece.size();
        };
        out.moved = [&link] { link.last_moved = Clock::now(); };
        answer = co_await async_http::exchange_streamed(stream, req, how.max_bytes, out);
    }
    seen.answer_started = answer.answer_started;
    seen.keep_alive = answer.keep_alive;
    seen.location = answer.location;
    if (answer.not_kept) co_return client_error("cannot write " + how.file_name);
    if (answer.too_large) co_return client_error(std::move(answer.error));
    if (!answer.replied) co_return no_reply(std::move(answer.error));
    r.outcome = HttpResult::Outcome::Reply;
    r.status = static_cast<long>(answer.status);
    co_return r;
}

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
        if (link.authorities) {
            if (auto unread = async_http::verify_servers(*link.tls, *link.authorities))
                co_return client_error(std::move(*unread));
        } else {
            async_http::verify_servers(*link.tls);
        }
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
    Reading how;
    how.max_bytes = probe->max_response_bytes;
    if (link.plain) {
        answer = co_await exchange(link, *link.plain, req, how, seen);
    } else {
        answer = co_await exchange(link, *link.secure, req, how, seen);
    }
    if (link.abandoned) co_return no_reply("abandoned");
    std::string why = check.verdict(ends, &*probe, &answer);
    if (why.empty() && !seen.keep_alive) why = "the server closed the connection after the check";
    if (!why.empty()) co_return check_failed(std::move(why));
    co_return std::nullopt;
}

asio::awaitable<HttpResult> send_on(Link& link, const Target& t, const http::request<http::string_body>& req,
                                    const Reading& how, std::string& location) {
    if (link.open() && link.key != link_key(t)) link.close();
    // A kept connection the server closed meanwhile fails before any answer
    // arrives: the request then goes once more, on a new connection.
    for (bool reused = link.open();; reused = false) {
        if (!link.open()) {
            auto failed = co_await connect(link, t);
            if (link.abandoned) co_return no_reply("abandoned");
            link.last_moved = Clock::now();
            if (!failed && link.check) failed = co_await check_connection(link, t);
            if (link.abandoned) co_return no_reply("abandoned");
            link.last_moved = Clock::now();
            if (failed) {
                link.close();
                co_return std::move(*failed);
            }
        }
        Exchanged seen;
        HttpResult r;
        if (link.plain) {
            r = co_await exchange(link, *link.plain, req, how, seen);
        } else {
            r = co_await exchange(link, *link.secure, req, how, seen);
        }
        if (link.abandoned) co_return r;
        if (!seen.keep_alive) link.close();
        if (reused && r.outcome == HttpResult::Outcome::NoReply && !seen.answer_started) continue;
        location = std::move(seen.location);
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

// Where a redirect from `from` to `location` leads: the next request, or
// the reason it is not sent.
std::variant<HttpRequest, HttpResult> redirected(const HttpRequest& from, const Target& was, long status,
                                                 const std::string& location) {
    auto base = boost::urls::parse_uri(from.url);
    auto reference = boost::urls::parse_uri_reference(location);
    if (!base || !reference) return client_error("malformed redirect to " + location);
    boost::urls::url next(*base);
    if (!next.resolve(*reference)) return client_error("malformed redirect to " + location);
    next.remove_fragment();
    HttpRequest to = from;
    to.url = std::string(next.buffer());
    auto target = parse_target(to.url);
    if (auto* error = std::get_if<std::string>(&target)) return client_error(*error);
    if (from.https_only && !std::get<Target>(target).tls)
        return client_error("a redirect to " + to.url + ", not https");
    // What names the caller to one server goes to no other.
    if (link_key(std::get<Target>(target)) != link_key(was)) {
        std::erase_if(to.headers, [](const auto& header) {
            return beast::iequals(header.first, "Authorization") || beast::iequals(header.first, "Cookie") ||
                   beast::iequals(header.first, "Host");
        });
    }
    // As browsers do: a POST answered 301, 302 or 303 goes on as a GET, and
    // so does anything but HEAD answered 303.
    if ((to.method == "POST" && status >= 301 && status <= 303) || (status == 303 && to.method != "HEAD")) {
        to.method = "GET";
        to.body.reset();
    }
    return to;
}

// The request, then each redirect it is told to follow.
asio::awaitable<HttpResult> send_following(Link& link, const HttpRequest& request, const Target& target,
                                           const http::request<http::string_body>& first, const Reading& how,
                                           bool keep_alive) {
    std::string location;
    HttpResult r = co_await send_on(link, target, first, how, location);
    std::optional<HttpRequest> hop;
    for (int followed = 0; how.follow && r.replied() && !location.empty(); ++followed) {
        if (link.abandoned) co_return r;
        if (followed == request.max_redirects)
            co_return no_reply("more than " + std::to_string(request.max_redirects) + " redirects");
        const HttpRequest& from = hop ? *hop : request;
        const Target was = std::get<Target>(parse_target(from.url));
        auto next = redirected(from, was, r.status, location);
        if (auto* refused = std::get_if<HttpResult>(&next)) co_return std::move(*refused);
        hop = std::move(std::get<HttpRequest>(next));
        const Target t = std::get<Target>(parse_target(hop->url));
        auto built = build_request(*hop, t, keep_alive);
        if (auto* error = std::get_if<HttpResult>(&built)) co_return std::move(*error);
        location.clear();
        r = co_await send_on(link, t, std::get<http::request<http::string_body>>(built), how, location);
    }
    co_return r;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

HttpResult run_request(Link& link, const HttpRequest& request, bool keep_alive) {
    auto target = parse_target(request.url);
    if (auto* error = std::get_if<std::string>(&target)) return client_error(*error);
    const Target& t = std::get<Target>(target);
    if (request.https_only && !t.tls) return client_error("unsupported protocol in " + request.url + ": https only");
    auto built = build_request(request, t, keep_alive);
    if (auto* error = std::get_if<HttpResult>(&built)) return std::move(*error);
    const auto& req = std::get<http::request<http::string_body>>(built);

    Reading how;
    how.max_bytes = request.max_response_bytes;
    how.follow = request.max_redirects > 0;
    std::unique_ptr<std::FILE, FileCloser> file;
    if (request.download_to) {
        how.file_name = request.download_to->string();
        file.reset(std::fopen(request.download_to->c_str(), "wb"));
        if (!file) return client_error("cannot write " + how.file_name);
        how.file = file.get();
    }
    how.piecewise = how.file != nullptr || request.stall_limit.count() > 0;
    // A kept connection trusts the authorities it was opened with.
    if (link.authorities != request.ca_file) {
        link.close();
        link.authorities = request.ca_file;
    }

    std::optional<HttpResult> result;
    link.last_moved = Clock::now();
    link.ioc.restart();
    asio::co_spawn(link.ioc, send_following(link, request, t, req, how, keep_alive),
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
    // The time limit covers the whole request, the name lookup and every
    // redirect included; the stall limit every step of it.
    const auto stall = request.stall_limit;
    const auto until = Clock::now() + std::max(request.timeout, std::chrono::milliseconds(1));
    bool stalled = false;
    for (;;) {
        const auto now = Clock::now();
        if (result || now >= until || link.ioc.stopped()) break;
        auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + std::chrono::milliseconds(1);
        if (stall.count() > 0)
            slice =
                std::min(slice, std::clamp(stall / 10, std::chrono::milliseconds(10), std::chrono::milliseconds(250)));
        link.ioc.run_for(slice);
        if (!result && stall.count() > 0 && Clock::now() - link.last_moved >= stall) {
            stalled = true;
            break;
        }
    }
    if (result) {
        if (file && result->replied() && std::fflush(file.get()) != 0)
            return client_error("cannot write " + how.file_name);
        return *result;
    }
    // Out of time: end the connection and let the request's work unwind
    // before its request and link go away.
    link.abandoned = true;
    link.shut();
    link.ioc.restart();
    link.ioc.run();
    link.close();
    link.abandoned = false;
    HttpResult late =
        no_reply(stalled ? "the transfer stalled: nothing moved for " + std::to_string(stall.count()) + " ms"
                         : "the request timed out after " + std::to_string(request.timeout.count()) + " ms");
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
