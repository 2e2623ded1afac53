#include "serve/listener.h"

#include <fmt/format.h>

#include "common/diagnostics.h"
#include "serve/http_session.h"

namespace corvid::sidecar::serve {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

awaitable<void> listen(tcp::acceptor acceptor, std::shared_ptr<Server> server) {
    // Unauthenticated bodies (the page's and the stdio relays' posts to
    // /inject) are held within room for two of the largest.
    net::ConnectionLimits limits;
    limits.unauthenticated_body_budget = 2 * inject_body_limit;
    auto connections = std::make_shared<net::Connections>(limits);
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) {
            common::log_line(fmt::format("accept failed: {}", ec.message()));
            asio::steady_timer pause(acceptor.get_executor(), 100ms);
            co_await pause.async_wait(use_tuple);
            continue;
        }
        // Frames and answers are small: without TCP_NODELAY one can wait for
        // the peer's delayed ACK of the one before (40 ms on Linux).
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto peer = socket.remote_endpoint(ignored).address();
        auto slot = connections->admit(peer, net::shutdown_both(socket.native_handle()));
        if (!slot) continue;  // no room: the socket closes here
        asio::co_spawn(acceptor.get_executor(),
                       http_session(beast::tcp_stream(std::move(socket)), server, std::move(slot)), asio::detached);
    }
}

}  // namespace corvid::sidecar::serve
