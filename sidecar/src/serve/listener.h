#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "serve/server.h"

namespace corvid::sidecar::serve {

// Accepts connections until the acceptor is closed; each gets an HTTP
// session of its own.
awaitable<void> listen(asio::ip::tcp::acceptor acceptor, std::shared_ptr<Server> server);

}  // namespace corvid::sidecar::serve
