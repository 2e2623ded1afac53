/*
 * Owns a loopback TCP socket on one port through PortHold, a move-only type that closes its
 * descriptor on destruction or move-assignment. claim binds with no sharing, listens, and only
 * then adds SO_REUSEPORT; beside binds with SO_REUSEPORT alone and never listens. listen and
 * stop_listening switch the listening flag while the socket stays bound. Every failure becomes an
 * error naming the port and the strerror text.
 */
#include "http_intercept/port_hold.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace corvid::http_intercept {

namespace {

Result<PortHold> failed(std::uint16_t port, int error) {
    return make_error(fmt::format("cannot hold 127.0.0.1:{}: {}", port, std::strerror(error)));
}

bool set_option(int fd, int option) {
    const int on = 1;
    return ::setsockopt(fd, SOL_SOCKET, option, &on, sizeof on) == 0;
}

bool bind_loopback(int fd, std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

// The self-check keeps a self-move from closing the descriptor it would then keep.
PortHold& PortHold::operator=(PortHold&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        listening_ = std::exchange(other.listening_, false);
    }
    return *this;
}

PortHold::~PortHold() {
    if (fd_ >= 0) ::close(fd_);
}

Result<PortHold> PortHold::claim(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failed(port, errno);
    // Wrapping the descriptor first lets each early return below close it through the destructor.
    PortHold hold(fd, false);
    // The chain stops at the first failing call, so errno still holds that call's error when
    // failed reads it.
    if (!set_option(fd, SO_REUSEADDR) || !bind_loopback(fd, port) || ::listen(fd, SOMAXCONN) != 0 ||
        !set_option(fd, SO_REUSEPORT))
        return failed(port, errno);
    hold.listening_ = true;
    return hold;
}

Result<PortHold> PortHold::beside(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failed(port, errno);
    PortHold hold(fd, false);
    if (!set_option(fd, SO_REUSEPORT) || !bind_loopback(fd, port)) return failed(port, errno);
    return hold;
}

Result<void> PortHold::listen() {
    if (fd_ < 0) return make_error("no socket held");
    // A second call returns success without calling listen again.
    if (listening_) return {};
    if (::listen(fd_, SOMAXCONN) != 0) return make_error(fmt::format("cannot listen: {}", std::strerror(errno)));
    listening_ = true;
    return {};
}

void PortHold::stop_listening() {
    if (fd_ < 0 || !listening_) return;
    // On a listening socket this ends the listening and keeps the port,
    // which was bound by hand.
    (void)::shutdown(fd_, SHUT_RD);
    listening_ = false;
}

}  // namespace corvid::http_intercept
