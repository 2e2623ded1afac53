#include "net/accept_loop.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "common/diagnostics.h"
#include "net/peer_user.h"

namespace corvid::sidecar::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Lookups that have to read the tables, waiting at once: a flood of them
// (where netlink is refused) is reset past this many.
constexpr std::size_t pending_lookups = 64;

void let_in(tcp::socket socket, std::optional<Uid> user, Connections& connections, const StartConnection& start) {
    // Frames and answers are small: without TCP_NODELAY one can wait for
    // the peer's delayed ACK of the one before (40 ms on Linux).
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto peer = socket.remote_endpoint(ignored).address();
    auto slot = connections.admit(peer, shutdown_both(socket.native_handle()));
    if (!slot) return;  // no room: the socket closes here
    if (user) slot->set_peer_user(*user);
    start(std::move(socket), std::move(slot));
}

}  // namespace

void reset_connection(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

asio::awaitable<void> accept_connections(tcp::acceptor& acceptor, std::shared_ptr<Connections> connections,
                                         StartConnection start, std::string log_prefix, Admits admits) {
    constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
    auto waiting = std::make_shared<std::size_t>(0);
    const Uid own = own_uid();
    for (;;) {
        // One accept per turn of the I/O thread: the next one's completion
        // is queued behind whatever else is ready, so a flood of
        // connections never holds up the reads of those let in.
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) {
            common::log_line(fmt::format("{}accept failed: {}", log_prefix, ec.message()));
            asio::steady_timer pause(acceptor.get_executor(), 100ms);
            co_await pause.async_wait(use_tuple);
            continue;
        }
        if (admits == Admits::anyone) {
            let_in(std::move(socket), std::nullopt, *connections, start);
            continue;
        }
        boost::system::error_code lec, rec;
        auto ours = socket.local_endpoint(lec);
        auto peer = socket.remote_endpoint(rec);
        if (lec || rec) continue;  // gone already
        QuickPeerUid quick = quick_peer_uid(ours, peer);
        if (quick.known) {
            if (quick.uid == own)
                let_in(std::move(socket), own, *connections, start);
            else
                reset_connection(socket);
            continue;
        }
        if (*waiting >= pending_lookups) {
            reset_connection(socket);
            continue;
        }
        ++*waiting;
        asio::co_spawn(
            acceptor.get_executor(),
            [](tcp::socket socket, tcp::endpoint ours, tcp::endpoint peer, Uid own,
               std::shared_ptr<std::size_t> waiting, std::shared_ptr<Connections> connections,
               StartConnection start) -> asio::awaitable<void> {
                auto user = co_await async_peer_uid(ours, peer);
                --*waiting;
                if (user == own)
                    let_in(std::move(socket), own, *connections, start);
                else
                    reset_connection(socket);
            }(std::move(socket), ours, peer, own, waiting, connections, start),
            asio::detached);
    }
}

}  // namespace corvid::sidecar::net
