#include "net/accept_loop.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "common/diagnostics.h"

namespace corvid::sidecar::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

asio::awaitable<void> accept_connections(tcp::acceptor& acceptor, std::shared_ptr<Connections> connections,
                                         StartConnection start, std::string log_prefix) {
    constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) {
            common::log_line(fmt::format("{}accept failed: {}", log_prefix, ec.message()));
            asio::steady_timer pause(acceptor.get_executor(), 100ms);
            co_await pause.async_wait(use_tuple);
            continue;
        }
        // Frames and answers are small: without TCP_NODELAY one can wait for
        // the peer's delayed ACK of the one before (40 ms on Linux).
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto peer = socket.remote_endpoint(ignored).address();
        auto slot = connections->admit(peer, shutdown_both(socket.native_handle()));
        if (!slot) continue;  // no room: the socket closes here
        start(std::move(socket), std::move(slot));
    }
}

}  // namespace corvid::sidecar::net
