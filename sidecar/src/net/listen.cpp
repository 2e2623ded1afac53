#include "net/listen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include <chrono>
#include <thread>

#include "common/diagnostics.h"

namespace corvid::sidecar::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Result<tcp::acceptor> listen_with_retry(asio::io_context& ioc, unsigned short port, int retry_ms,
                                        std::string_view prefix, boost::system::error_code* last_error, bool shared) {
    // The deadline is taken once, before the first try, so a `retry_ms` of zero or less still
    // makes exactly one attempt.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(retry_ms);
    bool told = false;
    for (;;) {
        // Each attempt gets a new acceptor, so one left half set up by a failed step closes when
        // the loop turns.
        tcp::acceptor acceptor(ioc);
        boost::system::error_code ec;
        tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
        acceptor.open(ep.protocol(), ec);
        if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec && shared) {
            const int on = 1;
            // The raw setsockopt failure is turned into an error_code from errno, so it goes down
            // the same retry path as the asio steps.
            if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
                ec = boost::system::error_code(errno, boost::system::system_category());
        }
        if (!ec) acceptor.bind(ep, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) return acceptor;
        if (std::chrono::steady_clock::now() >= deadline) {
            if (last_error) *last_error = ec;
            return make_error(fmt::format("{}cannot listen on 127.0.0.1:{}: {}", prefix, port, ec.message()));
        }
        // Only the first busy attempt is logged, not every 100 ms retry.
        if (!told) {
            common::log_line(fmt::format("{}127.0.0.1:{} is busy ({}); retrying", prefix, port, ec.message()));
            told = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

Result<tcp::acceptor> listener_on_descriptor(asio::io_context& ioc, int fd, unsigned short port,
                                             std::string_view prefix) {
    auto refused = [&] {
        return make_error(fmt::format("{}descriptor {} is not a socket listening on 127.0.0.1:{}", prefix, fd, port));
    };
    int type = 0, accepting = 0;
    socklen_t size = sizeof type;
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) return refused();
    size = sizeof accepting;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) != 0 || accepting == 0) return refused();
    sockaddr_in at{};
    size = sizeof at;
    // Both fields are in network order, so they are converted before comparing; port 8080 is
    // stored as bytes 0x1F,0x90.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) != 0 || at.sin_family != AF_INET ||
        at.sin_addr.s_addr != htonl(INADDR_LOOPBACK) || ntohs(at.sin_port) != port)
        return refused();
    (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    boost::system::error_code ec;
    tcp::acceptor acceptor(ioc);
    acceptor.assign(tcp::v4(), fd, ec);
    if (ec) return make_error(fmt::format("{}descriptor {}: {}", prefix, fd, ec.message()));
    return acceptor;
}

}  // namespace corvid::sidecar::net
