#pragma once

// A socket of ours on an intercept's port, held by the back end for as long
// as a client's file names the port. The proxy is handed it (as its
// descriptor 3) and listens on it instead of binding, so that when a proxy
// ends and the next one starts there is no moment in which another program
// could take the port: the client's connections meanwhile wait in the
// socket's queue.

#include <cstdint>
#include <utility>

#include "common/result.h"

namespace corvid::http_intercept {

class PortHold {
public:
    PortHold() = default;
    PortHold(PortHold&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), listening_(std::exchange(other.listening_, false)) {}
    PortHold& operator=(PortHold&& other) noexcept;
    PortHold(const PortHold&) = delete;
    PortHold& operator=(const PortHold&) = delete;
    ~PortHold();

    // A listener on 127.0.0.1:`port` that no other socket shares: bound
    // while nothing else holds the port, not even a socket of our own user
    // (another run of ours with its own data folder), and opened to
    // SO_REUSEPORT only once it listens, so that a later run of ours can
    // hold the port beside the proxy this one leaves running. SO_REUSEADDR:
    // the connections an ended proxy left on the port do not count.
    static Result<PortHold> claim(std::uint16_t port);

    // A socket bound to 127.0.0.1:`port` beside the listener of a proxy of
    // our own user, taking none of its connections (it does not listen) and
    // keeping every other user off the port, also once that proxy has
    // ended. SO_REUSEPORT, which Linux lets only sockets of one user share;
    // no SO_REUSEADDR, with which any user's socket that set it too could
    // bind beside a socket that does not listen.
    static Result<PortHold> beside(std::uint16_t port);

    // Listens (again); nothing when it listens already.
    Result<void> listen();
    // Listens no more and stays bound: the connections in its queue are
    // reset, and none waits there for a proxy that will not come.
    void stop_listening();

    bool listening() const { return listening_; }
    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    explicit PortHold(int fd, bool listening) : fd_(fd), listening_(listening) {}
    int fd_ = -1;
    bool listening_ = false;
};

}  // namespace corvid::http_intercept
