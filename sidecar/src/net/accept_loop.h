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

// Accepts connections until the acceptor is closed (or its accept is
// cancelled). Each is given TCP_NODELAY, admitted by `connections` (one
// without room closes at once) and handed to `start`. A failed accept is
// logged ("<prefix>accept failed: …") and tried again after 100 ms.
boost::asio::awaitable<void> accept_connections(boost::asio::ip::tcp::acceptor& acceptor,
                                                std::shared_ptr<Connections> connections, StartConnection start,
                                                std::string log_prefix = {});

}  // namespace corvid::sidecar::net
