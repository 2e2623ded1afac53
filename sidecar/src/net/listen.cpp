#include "net/listen.h"

#include <fmt/format.h>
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(retry_ms);
    bool told = false;
    for (;;) {
        tcp::acceptor acceptor(ioc);
        boost::system::error_code ec;
        tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
        acceptor.open(ep.protocol(), ec);
        if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec && shared) {
            const int on = 1;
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
        if (!told) {
            common::log_line(fmt::format("{}127.0.0.1:{} is busy ({}); retrying", prefix, port, ec.message()));
            told = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace corvid::sidecar::net
