#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string_view>

#include "common/result.h"

namespace corvid::sidecar::net {

// A listener on 127.0.0.1:`port`. A port still taken (by a process on its
// way out) is tried again every 100 ms for `retry_ms`, with one line on
// standard error; then "cannot listen on 127.0.0.1:P: …". Lines start with
// `prefix`. On failure `last_error`, when given, gets the last attempt's
// error (address_in_use: another program holds the port). `shared`: the
// port may be held by several listeners of our own OS user at once
// (SO_REUSEPORT), so that a successor binds it before its predecessor lets
// go; the kernel keeps other users out.
Result<boost::asio::ip::tcp::acceptor> listen_with_retry(boost::asio::io_context& ioc, unsigned short port,
                                                         int retry_ms, std::string_view prefix = {},
                                                         boost::system::error_code* last_error = nullptr,
                                                         bool shared = false);

// The listener handed to us as descriptor `fd` (by the back end, which
// keeps its own copy and so the port): it must be a TCP socket listening
// on 127.0.0.1:`port`, else "<prefix>descriptor F is not a socket listening
// on 127.0.0.1:P". It is closed on exec from here on.
Result<boost::asio::ip::tcp::acceptor> listener_on_descriptor(boost::asio::io_context& ioc, int fd, unsigned short port,
                                                              std::string_view prefix = {});

}  // namespace corvid::sidecar::net
