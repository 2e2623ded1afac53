#pragma once

// Watches a client's connection while its request is being answered, when
// nothing else reads from it: an answer that streams for as long as the
// upstream likes (an event stream) would otherwise keep a client that has
// gone, its connection slot and its share of the body budget, for ever.
// A hang-up (the end of the client's side, or a reset) is told at once.
// Bytes the client sends meanwhile (its next request, pipelined) are kept
// for the connection's next read, up to a bound; past it, the watch reads no
// more and only waits to be stopped, as a client that floods a busy
// connection is left to its own flow control.

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

namespace corvid::sidecar::net {

class HangupWatch {
public:
    // Starts watching `socket`; `on_hangup` is called (once, on the
    // socket's executor) when the client hangs up. `early` gets what the
    // client sends meanwhile, up to `keep` bytes in all (less when its
    // maximum is less). Both must outlive
    // the watch, or stop() must have been awaited.
    HangupWatch(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& early, std::size_t keep,
                std::function<void()> on_hangup)
        : socket_(socket), state_(std::make_shared<State>(socket.get_executor())) {
        boost::asio::co_spawn(socket.get_executor(), run(state_, socket, early, keep, std::move(on_hangup)),
                              boost::asio::detached);
    }
    HangupWatch(const HangupWatch&) = delete;
    HangupWatch& operator=(const HangupWatch&) = delete;
    ~HangupWatch() {
        // Not stopped (an exception on the way out): the watch ends without
        // touching the socket or the buffer again.
        if (!state_->ended) {
            state_->stopped = true;
            boost::system::error_code ignored;
            socket_.cancel(ignored);
            state_->full.cancel();
        }
    }

    // Whether the client has hung up so far.
    bool gone() const { return state_->gone; }

    // Ends the watch and waits until it has let go of the socket; whether
    // the client had hung up. Nothing else may wait on the socket meanwhile
    // (its waits are cancelled).
    boost::asio::awaitable<bool> stop() {
        if (!state_->ended) {
            state_->stopped = true;
            boost::system::error_code ignored;
            socket_.cancel(ignored);
            state_->full.cancel();
            while (!state_->ended) co_await state_->done.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
        co_return state_->gone;
    }

private:
    struct State {
        explicit State(const boost::asio::any_io_executor& ex)
            : done(ex, boost::asio::steady_timer::time_point::max()),
              full(ex, boost::asio::steady_timer::time_point::max()) {}
        bool stopped = false;
        bool ended = false;
        bool gone = false;
        boost::asio::steady_timer done;  // cancelled when the watch ends
        boost::asio::steady_timer full;  // waited on once `keep` bytes are in
    };

    static boost::asio::awaitable<void> run(std::shared_ptr<State> st, boost::asio::ip::tcp::socket& socket,
                                            boost::beast::flat_buffer& early, std::size_t keep,
                                            std::function<void()> on_hangup) {
        constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
        // A buffer with a maximum keeps no more than that.
        keep = std::min(keep, early.max_size());
        // It starts after the constructor has returned: it may have been
        // stopped before its first wait.
        while (!st->stopped) {
            auto [ec] = co_await socket.async_wait(boost::asio::socket_base::wait_read, use_tuple);
            if (st->stopped) break;
            bool hung_up = static_cast<bool>(ec);
            if (!hung_up) {
                if (early.size() >= keep) {
                    co_await st->full.async_wait(use_tuple);
                    break;
                }
                const std::size_t room = std::min<std::size_t>(keep - early.size(), 4096);
                auto into = early.prepare(room);
                const auto n = ::recv(socket.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
                if (n > 0) {
                    early.commit(static_cast<std::size_t>(n));
                    continue;
                }
                // Nothing after all (woken for nothing, or a signal): wait again.
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
                // The end of the client's side (0), or a reset.
                hung_up = true;
            }
            if (hung_up) {
                st->gone = true;
                if (on_hangup) on_hangup();
            }
            break;
        }
        st->ended = true;
        st->done.cancel();
    }

    boost::asio::ip::tcp::socket& socket_;
    std::shared_ptr<State> state_;
};

}  // namespace corvid::sidecar::net
