#include "serve/listener.h"

#include "net/accept_loop.h"
#include "serve/http_session.h"

namespace corvid::sidecar::serve {

using tcp = asio::ip::tcp;

awaitable<void> listen(tcp::acceptor acceptor, std::shared_ptr<Server> server) {
    // Unauthenticated bodies (the page's and the stdio relays' posts to
    // /inject) are held within room for two of the largest.
    net::ConnectionLimits limits;
    limits.unauthenticated_body_budget = 2 * inject_body_limit;
    auto connections = std::make_shared<net::Connections>(limits);
    auto executor = acceptor.get_executor();
    co_await net::accept_connections(
        acceptor, std::move(connections),
        [executor, server](tcp::socket socket, std::unique_ptr<net::ConnectionSlot> slot) {
            asio::co_spawn(executor, http_session(beast::tcp_stream(std::move(socket)), server, std::move(slot)),
                           asio::detached);
        });
}

}  // namespace corvid::sidecar::serve
