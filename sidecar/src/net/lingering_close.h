#pragma once

// The end of a connection whose last answer went out before the client's
// request was read whole (a refusal on its head, a body over its limit, a
// line that did not end): closing a socket with unread bytes makes the
// kernel reset the connection at once, throwing away what of the answer it
// had not sent yet, and a client still sending may see that reset before
// it reads the answer. So the sending side is shut first (the client reads
// the answer and then its end), and what the client still sends is read and
// thrown away until it hangs up, for a short time. Past a bounded number of
// bytes nothing more is read, but the rest of the time is still waited out:
// a client busy sending (at loopback speed that bound goes by in
// milliseconds) is then held up by its own flow control until it gets
// round to reading the answer. Only then is the socket closed.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <array>
#include <chrono>
#include <cstddef>

namespace corvid::sidecar::net {

inline constexpr std::chrono::milliseconds linger_time{1000};
inline constexpr std::size_t linger_bytes = 4u << 20;

inline boost::asio::awaitable<void> lingering_close(boost::beast::tcp_stream& stream,
                                                    std::chrono::milliseconds time = linger_time,
                                                    std::size_t bytes = linger_bytes) {
    boost::system::error_code ec;
    stream.socket().shutdown(boost::asio::socket_base::shutdown_send, ec);
    if (ec) co_return;
    const auto deadline = std::chrono::steady_clock::now() + time;
    // One deadline for all the reads (a tcp_stream's expiry holds for every
    // operation started until it is set again).
    stream.expires_at(deadline);
    std::array<char, 16u << 10> scratch;
    std::size_t taken = 0;
    boost::system::error_code rec;
    while (!rec && taken < bytes) {
        auto [e, n] = co_await stream.async_read_some(boost::asio::buffer(scratch),
                                                      boost::asio::as_tuple(boost::asio::use_awaitable));
        rec = e;
        taken += n;
    }
    stream.expires_never();
    if (!rec) {
        boost::asio::steady_timer rest(stream.get_executor(), deadline);
        co_await rest.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    stream.socket().close(ec);
}

}  // namespace corvid::sidecar::net
