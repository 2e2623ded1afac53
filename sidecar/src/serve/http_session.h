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

#include "common/sidecar_protocol.h"
#include "net/capture_proof.h"
#include "net/connections.h"
#include "net/hangup_watch.h"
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

// `slot`: the connection's place among the listener's (none in tests that
// drive a session by itself). It goes before the stream does.
template <class Stream>
awaitable<void> http_session(Stream stream, std::shared_ptr<Server> server,
                             std::unique_ptr<net::ConnectionSlot> slot = nullptr) {
    using namespace std::chrono_literals;
    const auto header_time = slot ? slot->connections().limits().header_time : std::chrono::seconds(10);
    beast::flat_buffer buffer;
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
        const Request& head = parser.get();
        const unsigned version = head.version();
        auto target = parse_target(head.target());
        if (target) {
            target->client_end = client_end;
            target->server_end = server_end;
        }
        const Route* route = target ? find_route(target->path) : nullptr;
        const bool is_inject = route && route->access == Access::inject;
        const bool is_open = route && route->access == Access::open;

        std::optional<Response> early;
        if (!target) {
            early = error_answer(http::status::bad_request, "malformed request target", head, options);
        } else if (target->path == sidecar_protocol::route::live_feed && beast::websocket::is_upgrade(head)) {
            early = refuse_upgrade(head, *target, *server);
            if (!early) {
                const bool must_prove = !target->token.has_value();
                if (slot && !must_prove) slot->set_authenticated();
                auto key = header(head, http::field::sec_websocket_key).value_or("");
                parser.body_limit(api_body_limit);
                auto [rec, rn] = co_await http::async_read(stream, buffer, parser, use_tuple);
                if (rec) break;
                http::response<http::empty_body> res{http::status::switching_protocols, version};
                res.set(http::field::server, "corvid-sidecar");
                res.set(http::field::upgrade, "websocket");
                res.set(http::field::connection, "upgrade");
                res.set(http::field::sec_websocket_accept, ws::accept_key(key));
                auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
                if (wec) break;
                expires_never(stream);
                std::string early_bytes = beast::buffers_to_string(buffer.data());
                auto next = feed_stream(std::move(stream));
                net::ConnectionSlot* held = slot.get();
                auto session = std::make_shared<LiveFeedSession<decltype(next)>>(
                    std::move(next), server, std::move(early_bytes), must_prove, [held] {
                        if (held) held->set_authenticated();
                    });
                co_await session->run();
                co_return;
            }
        } else if (is_inject) {
            parser.body_limit(inject_body_limit);
            early = inject_head_answer(head, options);
            // Our own capture processes show their secret.
            const auto& secret = server->options().capture_secret;
            if (slot && !early && !secret.empty() &&
                token_matches(header(head, sidecar_protocol::capture_secret_header).value_or(""), secret)) {
                slot->set_authenticated();
            }
        } else if (is_open) {
            // The browser's: it shows no credential, and sends no body.
        } else if (!token_matches(header(head, sidecar_protocol::auth_header).value_or(""), server->token())) {
            early = error_answer(http::status::forbidden, "missing or wrong X-Auth-Token", head, options);
        } else if (slot) {
            slot->set_authenticated();
        }

        if (early) {
            // The body, if any, is left unread: the connection ends here.
            early->keep_alive(false);
            early->prepare_payload();
            co_await http::async_write(stream, *early, use_tuple);
            break;
        }

        // The route's limit, which the header's Content-Length is checked
        // against here.
        const std::size_t limit = is_inject ? inject_body_limit : is_open ? 0 : api_body_limit;
        parser.body_limit(limit);
        auto too_large = [&](std::uint64_t n) { return n > limit; };
        if (auto len = parser.content_length(); len && too_large(*len)) {
            auto res = error_answer(http::status::payload_too_large, "request body too large", head, options);
            res.keep_alive(false);
            co_await http::async_write(stream, res, use_tuple);
            break;
        }
        // The body of a request without the token is held only within the
        // listener's budget for such bodies.
        std::optional<net::BodyReservation> held;
        if (is_inject && slot && !slot->authenticated()) {
            const auto len = parser.content_length();
            held = slot->connections().reserve_body(
                net::body_bound(len ? std::optional<std::uint64_t>(*len) : std::nullopt, parser.chunked(), limit));
            if (!held) {
                auto res = error_answer(http::status::service_unavailable, "too many requests at once; try again", head,
                                        options);
                res.keep_alive(false);
                co_await http::async_write(stream, res, use_tuple);
                break;
            }
        }
        // Only this user's processes may put records into its store: looked
        // up once the request has its share (a request turned away for want
        // of room costs no lookup), and before its body is read.
        if (is_inject) {
            if (!peer_user) peer_user = co_await connection_user(stream);
            if (auto why = check_inject_user(*peer_user, net::own_uid())) {
                auto res = error_answer(http::status::forbidden, *why, head, options);
                res.keep_alive(false);
                co_await http::async_write(stream, res, use_tuple);
                break;
            }
        }
        auto expect = header(head, http::field::expect);
        if (expect && beast::iequals(*expect, "100-continue")) {
            http::response<http::empty_body> cont{http::status::continue_, version};
            auto [cec, cn] = co_await http::async_write(stream, cont, use_tuple);
            if (cec) break;
        }
        // Beast reads no more at a time than the buffer has room for, and a
        // body taken into the request as it comes never lets the buffer grow
        // past its first 512 bytes: a posted batch took one read (and one
        // timer and one poll) per 512 bytes. Room for the body, up to 64 KiB,
        // kept for the connection's later requests.
        if (auto length = parser.content_length(); length && *length > buffer.capacity() - buffer.size()) {
            buffer.reserve(buffer.size() + static_cast<std::size_t>(std::min<std::uint64_t>(*length, body_read_size)));
        }
        expires_after(stream, 120s);
        auto [bec, bn] = co_await http::async_read(stream, buffer, parser, use_tuple);
        if (bec == http::error::body_limit || (!bec && too_large(parser.get().body().size()))) {
            auto res = error_answer(http::status::payload_too_large, "request body too large", head, options);
            res.keep_alive(false);
            co_await http::async_write(stream, res, use_tuple);
            break;
        }
        if (bec) break;
        const Request& req = parser.get();
        Response res;
        if (!route) {
            res = error_answer(http::status::not_found, fmt::format("no endpoint {}", target->path), req, options);
        } else if (route->method && req.method() != *route->method) {
            res = error_answer(http::status::method_not_allowed,
                               fmt::format("{} takes {}", target->path, std::string(http::to_string(*route->method))),
                               req, options);
        } else if (route->waits) {
            auto answer = co_await answer_unless_gone(stream, buffer, *route, *server, req, *target);
            if (!answer) break;
            res = std::move(*answer);
        } else {
            res = co_await route->handle(*server, req, *target);
        }
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
        if (wec || !req.keep_alive()) break;
    }
    shutdown_send(stream);
    slot.reset();
}

}  // namespace corvid::sidecar::serve
