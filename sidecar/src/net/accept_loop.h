#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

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
// cancelled). With Admits::own_user, the peer's OS user is looked up at
// once (netlink, on this thread; where only the tables can tell, off it,
// at most `pending_lookups` at a time) and another user's connection (or
// one whose user cannot be told) is reset before a byte of it is read: it
// gets no answer, takes no slot and no timer, and costs the I/O thread an
// accept, a lookup and a close. Each one let in is given TCP_NODELAY and
// its peer's user, admitted by `connections` (one without room closes at
// once) and handed to `start`. A failed accept is logged ("<prefix>accept
// failed: …") and tried again after 100 ms.
boost::asio::awaitable<void> accept_connections(boost::asio::ip::tcp::acceptor& acceptor,
                                                std::shared_ptr<Connections> connections, StartConnection start,
                                                std::string log_prefix = {}, Admits admits = Admits::own_user);

// The connection's end, closed with a reset (SO_LINGER 0): the peer is told
// at once, and no TIME_WAIT is left on our side.
void reset_connection(boost::asio::ip::tcp::socket& socket);

}  // namespace corvid::sidecar::net
