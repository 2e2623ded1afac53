#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <string>

namespace corvid::sidecar::serve {

using StopFn = std::function<void(std::string why)>;

// Ends the run when the parent process ends: watched with a pidfd, or
// polled every 500 ms where there is none.
boost::asio::awaitable<void> watch_parent(pid_t pid, StopFn stop);

// Ends the run when standard input reaches its end (or fails). A thread of
// its own reads it, since it may be a file, which cannot be polled; it is
// left blocked when the run ends for another reason.
void watch_stdin(boost::asio::io_context& ioc, StopFn stop);

}  // namespace corvid::sidecar::serve
