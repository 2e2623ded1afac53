#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "net/connections.h"

namespace corvid::sidecar::net {

// Starts one connection's own work with its socket and its slot.
using StartConnection = std::function<void(boost::asio::ip::tcp::socket, std::unique_ptr<ConnectionSlot>)>;

// Whose connections a listener takes.
enum class Admits {
    own_user,  // this process's OS user's only
    anyone,
};

// Accepts connections until the acceptor is closed (or its accept is
// cancelled). The connections are accepted on a thread of the listener's
// own, which empties the kernel's queue of them at each turn (up to 64 at
// a time, their peers' users asked of netlink in one question) and hands
// only those let in to the acceptor's executor (the I/O thread): another
// user's flood of connections is refused off the I/O thread, so it never
// holds up the reads of the connections let in, and the owner's new
// connection waits behind no more than the flood's connections queued at
// that moment. With Admits::own_user, no connection of another user is
// ever read: it gets no answer, takes no slot and no timer, and is reset
// (SO_LINGER 0) 100 ms after it was taken, held by the listener's thread
// meanwhile (at most 1,024 held, and at most a quarter of the descriptors
// the process may open; past that the oldest is reset at once), so that a
// program that connects again as soon as it is refused does so ten times a
// second, not as fast as it can. One whose user cannot be told (its peer
// gone) is reset at once. Where netlink is refused, the user is read from
// the tables on a thread of its own, at most
// `pending_lookups` connections waiting for it; more are reset. Each one
// let in is given TCP_NODELAY and its peer's user, admitted by
// `connections` (one without room closes at once) and handed to `start`.
// A failed accept (no descriptor left) is logged ("<prefix>accept failed:
// …") and tried again after 100 ms. Once the acceptor is closed, the
// listening socket is let go within a turn of the I/O thread.
boost::asio::awaitable<void> accept_connections(boost::asio::ip::tcp::acceptor& acceptor,
                                                std::shared_ptr<Connections> connections, StartConnection start,
                                                std::string log_prefix = {}, Admits admits = Admits::own_user);

// Lookups that have to read the tables, waiting at once.
inline constexpr std::size_t pending_lookups = 64;

// The connection's end, closed with a reset (SO_LINGER 0): the peer is told
// at once, and no TIME_WAIT is left on our side.
void reset_connection(boost::asio::ip::tcp::socket& socket);

}  // namespace corvid::sidecar::net
