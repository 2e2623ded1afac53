/*
 * Watches for two ways a run can lose its parent and calls `stop` with a reason. watch_parent
 * waits on a pidfd, or, when none can be opened, polls kill(pid, 0) every 500 ms. watch_stdin
 * reads standard input on a detached thread until it ends or fails, then posts the stop to the
 * context.
 */
#include "serve/watch.h"

#include <signal.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <thread>

#include "common/pidfd.h"

namespace corvid::sidecar::serve {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> watch_parent(pid_t pid, StopFn stop) {
    constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
    auto ex = co_await asio::this_coro::executor;
    int fd = common::pidfd_open(pid);
    if (fd >= 0) {
        asio::posix::stream_descriptor desc(ex, fd);
        auto [ec] = co_await desc.async_wait(asio::posix::descriptor_base::wait_read, use_tuple);
        if (ec == asio::error::operation_aborted) co_return;
    } else if (errno != ESRCH) {
        asio::steady_timer timer(ex);
        while (::kill(pid, 0) == 0 || errno == EPERM) {
            timer.expires_after(500ms);
            auto [ec] = co_await timer.async_wait(use_tuple);
            if (ec) co_return;
        }
    }
    stop(fmt::format("parent process {} has ended; stopping", pid));
}

void watch_stdin(asio::io_context& ioc, StopFn stop) {
    std::thread([&ioc, stop] {
        std::array<char, 4096> buf{};
        for (;;) {
            ssize_t n = ::read(0, buf.data(), buf.size());
            if (n > 0 || (n < 0 && errno == EINTR)) continue;
            break;
        }
        asio::post(ioc, [stop] { stop("standard input has ended; stopping"); });
    }).detach();
}

}  // namespace corvid::sidecar::serve
