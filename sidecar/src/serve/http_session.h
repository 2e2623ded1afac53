#pragma once

// One HTTP connection to serve, over any stream (Beast's tcp_stream in
// serve, its test stream in the tests): requests one after another, each
// checked on its head (the token, or the rules of /inject) before its body
// is read, then answered by its route. A `/ws` upgrade turns the
// connection into a live-feed session.

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "common/read_limits.h"
#include "common/sidecar_protocol.h"
#include "net/capture_proof.h"
#include "net/connections.h"
#include "net/hangup_watch.h"
#include "net/lingering_close.h"
#include "net/peer_user.h"
#include "serve/http_rules.h"
#include "serve/inject.h"
#include "serve/live_feed.h"
#include "serve/routes.h"
#include "serve/server.h"

namespace corvid::sidecar::serve {

// Sets a time limit on what comes next, where the stream has one.
template <class Stream>
void expires_after(Stream& s, std::chrono::seconds limit) {
    if constexpr (requires { s.expires_after(limit); }) s.expires_after(limit);
}

template <class Stream>
void expires_never(Stream& s) {
    if constexpr (requires { s.expires_never(); }) s.expires_never();
}

// What the live feed runs on after the upgrade: a tcp_stream's bare socket
// (the feed keeps its own timers), any other stream as it is.
template <class Stream>
auto feed_stream(Stream&& s) {
    if constexpr (requires { s.release_socket(); }) {
        return s.release_socket();
    } else {
        return std::move(s);
    }
}

template <class Stream>
void shutdown_send(Stream& s) {
    beast::error_code ignored;
    if constexpr (requires { s.socket(); }) {
        s.socket().shutdown(asio::socket_base::shutdown_send, ignored);
    } else if constexpr (requires { s.close_remote(); }) {
        s.close_remote();
    }
}

// The connection's two ends, the client's first, as a capture proof covers
// them; empty for a stream without a socket.
template <class Stream>
std::pair<std::string, std::string> connection_ends(Stream& s) {
    if constexpr (requires { s.socket().remote_endpoint(); }) {
        beast::error_code lec, rec;
        auto local = s.socket().local_endpoint(lec);
        auto remote = s.socket().remote_endpoint(rec);
        if (lec || rec) return {};
        return {net::end_text(remote.address().to_string(), remote.port()),
                net::end_text(local.address().to_string(), local.port())};
    } else {
        return {};
    }
}

// The OS user at the other end of the connection; our own for a stream
// without a socket (the tests' own). Where the lookup has to read the
// tables, it does so off this I/O thread, which also carries the live feed.
template <class Stream>
awaitable<std::optional<net::Uid>> connection_user(Stream& s) {
    if constexpr (requires { s.socket().remote_endpoint(); }) {
        beast::error_code lec, rec;
        auto local = s.socket().local_endpoint(lec);
        auto remote = s.socket().remote_endpoint(rec);
        if (lec || rec) co_return std::nullopt;
        co_return co_await net::async_peer_uid(local, remote);
    } else {
        co_return net::own_uid();
    }
}

// The answer to a `/ws` upgrade request from its head, when it is refused.
inline std::optional<Response> refuse_upgrade(const Request& head, const Target& target, const Server& server) {
    const auto& options = server.options();
    // Without ?token= the feed starts only after the mutual proof (the
    // page's way, which never puts the token on the wire).
    if (target.token && !token_matches(*target.token, server.token())) {
        return error_answer(http::status::forbidden, "missing or wrong token", head, options);
    }
    auto key = header(head, http::field::sec_websocket_key).value_or("");
    auto ws_version = header(head, http::field::sec_websocket_version).value_or("");
    if (key.empty() || key.size() > 24) {
        return error_answer(http::status::bad_request, "missing or bad Sec-WebSocket-Key", head, options);
    }
    if (ws_version != "13") {
        auto res = error_answer(http::status::upgrade_required, "WebSocket version 13 is required", head, options);
        res.set(http::field::sec_websocket_version, "13");
        return res;
    }
    return std::nullopt;
}

// The most of a body read at a time.
inline constexpr std::uint64_t body_read_size = 64u << 10;
// What a client may send ahead while a long answer is waited for, kept for
// the connection's next request.
inline constexpr std::size_t pipelined_limit = 64u << 10;

inline awaitable<void> until_cancelled(asio::steady_timer& timer) { co_await timer.async_wait(use_tuple); }

// The answer of a route that may wait long, unless the client hangs up
// first: then the route's wait is cancelled (giving back its place) and
// there is none.
template <class Stream>
awaitable<std::optional<Response>> answer_unless_gone(Stream& stream, beast::flat_buffer& buffer, const Route& route,
                                                      Server& server, const Request& req, const Target& target) {
    if constexpr (requires { stream.socket().native_handle(); }) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer hung_up(stream.get_executor(), asio::steady_timer::time_point::max());
        net::HangupWatch watch(stream.socket(), buffer, pipelined_limit, [&hung_up] { hung_up.cancel(); });
        auto first = co_await (route.handle(server, req, target) || until_cancelled(hung_up));
        const bool gone = co_await watch.stop();
        if (gone || first.index() != 0) co_return std::nullopt;
        co_return std::move(std::get<0>(first));
    } else {
        co_return co_await route.handle(server, req, target);
    }
}

// What a request's head says of it: where it goes and which rules it
// meets.
struct RequestHead {
    std::optional<Target> target;  // none for a malformed target
    const Route* route = nullptr;  // none for a path without an endpoint
    bool upgrade = false;          // to the live feed
    bool is_inject = false;
    bool is_open = false;
};

inline RequestHead read_head(const Request& head, const std::string& client_end, const std::string& server_end) {
    RequestHead in;
    in.target = parse_target(head.target());
    if (in.target) {
        in.target->client_end = client_end;
        in.target->server_end = server_end;
    }
    in.route = in.target ? find_route(in.target->path) : nullptr;
    in.upgrade =
        in.target && in.target->path == sidecar_protocol::route::live_feed && beast::websocket::is_upgrade(head);
    in.is_inject = in.route && in.route->access == Access::inject;
    in.is_open = in.route && in.route->access == Access::open;
    return in;
}

// The most of a body a request to its route may send.
inline std::size_t body_limit_for(const RequestHead& in) {
    return in.is_inject ? inject_body_limit : in.is_open ? 0 : api_body_limit;
}

// The answer that turns a request away on its head alone, or none. A
// request that shows its credential (the token, or on /inject our capture
// processes' secret) marks the connection's slot authenticated; a live-feed
// upgrade does that once it is let through.
inline std::optional<Response> check_head(const Request& head, const RequestHead& in, const Server& server,
                                          net::ConnectionSlot* slot) {
    const auto& options = server.options();
    if (!in.target) return error_answer(http::status::bad_request, "malformed request target", head, options);
    if (in.upgrade) return refuse_upgrade(head, *in.target, server);
    if (in.is_inject) {
        auto early = inject_head_answer(head, options);
        // Our own capture processes show their secret.
        const auto& secret = options.capture_secret;
        if (slot && !early && !secret.empty() &&
            token_matches(header(head, sidecar_protocol::capture_secret_header).value_or(""), secret)) {
            slot->set_authenticated();
        }
        return early;
    }
    // The browser's: it shows no credential, and sends no body.
    if (in.is_open) return std::nullopt;
    if (!token_matches(header(head, sidecar_protocol::auth_header).value_or(""), server.token())) {
        return error_answer(http::status::forbidden, "missing or wrong X-Auth-Token", head, options);
    }
    if (slot) slot->set_authenticated();
    return std::nullopt;
}

// When an answer that ends the connection gets its Content-Length: the
// answers of the head's checks get it once marked to close (it then goes
// last), the refusals that come after them go as they were made.
enum class Sizing { as_made, after_closing };

// Sends `res` as the connection's last answer: what is left of the request
// (its body, or the rest of it) is not parsed, only thrown away for a short
// while as the connection closes, and a failed write ends the connection
// all the same.
template <class Stream>
awaitable<void> answer_and_close(Stream& stream, Response& res, Sizing sizing = Sizing::as_made) {
    res.keep_alive(false);
    if (sizing == Sizing::after_closing) res.prepare_payload();
    auto [ec, n] = co_await http::async_write(stream, res, use_tuple);
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        if (!ec) co_await net::lingering_close(stream);
    }
}

// Turns the connection into a live-feed session, once its upgrade passed
// the head's checks, and runs that to its end: true then. False when the
// switch could not be made (the stream is still the session's, and is
// handed to the feed only once the switch is answered).
template <class Stream>
awaitable<bool> run_live_feed(Stream& stream, beast::flat_buffer& buffer,
                              http::request_parser<http::string_body>& parser, const RequestHead& in,
                              const std::shared_ptr<Server>& server, net::ConnectionSlot* slot) {
    const Request& head = parser.get();
    const unsigned version = head.version();
    const bool must_prove = !in.target->token.has_value();
    if (slot && !must_prove) slot->set_authenticated();
    auto key = header(head, http::field::sec_websocket_key).value_or("");
    parser.body_limit(api_body_limit);
    auto [rec, rn] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (rec) co_return false;
    http::response<http::empty_body> res{http::status::switching_protocols, version};
    res.set(http::field::server, "corvid-sidecar");
    res.set(http::field::upgrade, "websocket");
    res.set(http::field::connection, "upgrade");
    res.set(http::field::sec_websocket_accept, ws::accept_key(key));
    auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
    if (wec) co_return false;
    expires_never(stream);
    std::string early_bytes = beast::buffers_to_string(buffer.data());
    auto next = feed_stream(std::move(stream));
    // A feed that must prove itself first marks the slot once it has.
    auto proven = [slot] {
        if (slot) slot->set_authenticated();
    };
    auto session = std::make_shared<LiveFeedSession<decltype(next)>>(std::move(next), server, std::move(early_bytes),
                                                                     must_prove, proven);
    co_await session->run();
    co_return true;
}

// Whether the request's body may be read; when it may not, the request is
// answered, and the connection ends. Turned away: a Content-Length over its
// route's limit, an /inject without a credential for which the listener's
// budget for such bodies has no room (`held` keeps the room it got until
// the request is answered), and an /inject from another OS user (looked up
// into `peer_user` at the connection's first). `Expect: 100-continue` is
// answered once the body is let in.
template <class Stream>
awaitable<bool> admit_body(Stream& stream, http::request_parser<http::string_body>& parser, const RequestHead& in,
                           const ServeOptions& options, net::ConnectionSlot* slot,
                           std::optional<std::optional<net::Uid>>& peer_user,
                           std::optional<net::BodyReservation>& held) {
    const Request& head = parser.get();
    // The route's limit, which the header's Content-Length is checked
    // against here.
    const std::size_t limit = body_limit_for(in);
    parser.body_limit(limit);
    if (auto len = parser.content_length(); len && *len > limit) {
        auto res = error_answer(http::status::payload_too_large, "request body too large", head, options);
        co_await answer_and_close(stream, res);
        co_return false;
    }
    // The body of a request without the token is held only within the
    // listener's budget for such bodies.
    if (in.is_inject && slot && !slot->authenticated()) {
        const auto len = parser.content_length();
        held = slot->connections().reserve_body(
            net::body_bound(len ? std::optional<std::uint64_t>(*len) : std::nullopt, parser.chunked(), limit));
        if (!held) {
            auto res =
                error_answer(http::status::service_unavailable, "too many requests at once; try again", head, options);
            co_await answer_and_close(stream, res);
            co_return false;
        }
    }
    // Only this user's processes may put records into its store: looked
    // up once the request has its share (a request turned away for want
    // of room costs no lookup), and before its body is read.
    if (in.is_inject) {
        // The listener looked it up as it let the connection in.
        if (!peer_user && slot && slot->peer_user()) peer_user = slot->peer_user();
        if (!peer_user) peer_user = co_await connection_user(stream);
        if (auto why = check_inject_user(*peer_user, net::own_uid())) {
            auto res = error_answer(http::status::forbidden, *why, head, options);
            co_await answer_and_close(stream, res);
            co_return false;
        }
    }
    auto expect = header(head, http::field::expect);
    if (expect && beast::iequals(*expect, "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, head.version()};
        auto [cec, cn] = co_await http::async_write(stream, cont, use_tuple);
        if (cec) co_return false;
    }
    co_return true;
}

// Reads the body that admit_body let in; false when the connection ends
// instead (a body that comes out over its route's limit is answered so).
template <class Stream>
awaitable<bool> read_body(Stream& stream, beast::flat_buffer& buffer, http::request_parser<http::string_body>& parser,
                          const RequestHead& in, const ServeOptions& options) {
    using namespace std::chrono_literals;
    // Beast reads no more at a time than the buffer has room for, and a
    // body taken into the request as it comes never lets the buffer grow
    // past its first 512 bytes: a posted batch took one read (and one
    // timer and one poll) per 512 bytes. Room for the body, up to 64 KiB,
    // kept for the connection's later requests.
    if (auto length = parser.content_length(); length && *length > buffer.capacity() - buffer.size()) {
        const auto room = std::min<std::uint64_t>(*length, body_read_size);
        buffer.reserve(std::min(buffer.size() + static_cast<std::size_t>(room), buffer.max_size()));
    }
    expires_after(stream, 120s);
    auto [bec, bn] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (bec == http::error::body_limit || (!bec && parser.get().body().size() > body_limit_for(in))) {
        auto res = error_answer(http::status::payload_too_large, "request body too large", parser.get(), options);
        co_await answer_and_close(stream, res);
        co_return false;
    }
    if (common::overlong_line(bec)) {
        auto res = error_answer(http::status::bad_request, common::read_failure(bec, buffer), parser.get(), options);
        co_await answer_and_close(stream, res);
        co_return false;
    }
    co_return !bec;
}

// Answers a whole request by its route (the path, then the method); whether
// the connection goes on to the next. A client that hangs up while a long
// answer is waited for gets none.
template <class Stream>
awaitable<bool> answer_request(Stream& stream, beast::flat_buffer& buffer, const Request& req, const RequestHead& in,
                               Server& server) {
    const auto& options = server.options();
    const Route* route = in.route;
    Response res;
    if (!route) {
        res = error_answer(http::status::not_found, fmt::format("no endpoint {}", in.target->path), req, options);
    } else if (route->method && req.method() != *route->method) {
        res = error_answer(http::status::method_not_allowed,
                           fmt::format("{} takes {}", in.target->path, std::string(http::to_string(*route->method))),
                           req, options);
    } else if (route->waits) {
        auto answer = co_await answer_unless_gone(stream, buffer, *route, server, req, *in.target);
        if (!answer) co_return false;
        res = std::move(*answer);
    } else {
        res = co_await route->handle(server, req, *in.target);
    }
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
    co_return !wec && req.keep_alive();
}

// `slot`: the connection's place among the listener's (none in tests that
// drive a session by itself). It goes before the stream does.
template <class Stream>
awaitable<void> http_session(Stream stream, std::shared_ptr<Server> server,
                             std::unique_ptr<net::ConnectionSlot> slot = nullptr) {
    const auto header_time = slot ? slot->connections().limits().header_time : std::chrono::seconds(10);
    beast::flat_buffer buffer = common::bounded_buffer(common::default_head_limit, body_read_size);
    const auto [client_end, server_end] = connection_ends(stream);
    const auto& options = server->options();
    // Whose processes post to /inject over the connection: looked up once,
    // at its first.
    std::optional<std::optional<net::Uid>> peer_user;
    for (;;) {
        http::request_parser<http::string_body> parser;
        // The parser would refuse a Content-Length over its limit while it
        // reads the header, before the route is known, and without an
        // answer: the route's own limit is set, and checked, once the
        // header is in.
        parser.body_limit(boost::none);
        if (slot) slot->set_waiting(true);
        expires_after(stream, header_time);
        auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
        if (ec) break;
        if (slot) slot->set_waiting(false);
        const RequestHead in = read_head(parser.get(), client_end, server_end);
        if (auto early = check_head(parser.get(), in, *server, slot.get())) {
            // The body, if any, is left unread: the connection ends here.
            co_await answer_and_close(stream, *early, Sizing::after_closing);
            break;
        }
        if (in.upgrade) {
            if (co_await run_live_feed(stream, buffer, parser, in, server, slot.get())) co_return;
            break;
        }
        std::optional<net::BodyReservation> held;
        if (!co_await admit_body(stream, parser, in, options, slot.get(), peer_user, held)) break;
        if (!co_await read_body(stream, buffer, parser, in, options)) break;
        if (!co_await answer_request(stream, buffer, parser.get(), in, *server)) break;
    }
    shutdown_send(stream);
    slot.reset();
}

}  // namespace corvid::sidecar::serve
