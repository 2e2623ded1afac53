#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "common/instance_lock.h"
#include "common/paths.h"

namespace corvid::platform {

namespace {

constexpr std::size_t max_message = 1 << 16;

// A socket path must fit sockaddr_un; a very long data folder uses a short
// name in the per-user runtime folder instead, derived from the folder.
fs::path socket_path_for(const fs::path& dir) {
    fs::path preferred = dir / "instance.sock";
    if (preferred.string().size() < sizeof(sockaddr_un{}.sun_path)) return preferred;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    fs::path base = runtime != nullptr && *runtime != '\0' ? fs::path(runtime) : dir;
    return base / ("dev.corvid.app-" + std::to_string(std::hash<std::string>{}(dir.string())) + ".sock");
}

bool fill_address(const fs::path& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string s = path.string();
    if (s.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, s.c_str(), s.size());
    return true;
}

bool send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// The message: the working folder, then each argument, each ended by NUL.
// One try; false when the running instance could not be told.
bool hand_over_once(const sockaddr_un& addr, const std::vector<std::string>& args) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return false;
    }
    std::string message;
    std::error_code ec;
    message += fs::current_path(ec).string();
    message += '\0';
    for (const auto& a : args) {
        message += a;
        message += '\0';
    }
    bool ok = send_all(fd, message);
    ::shutdown(fd, SHUT_WR);
    char ack;
    ok = ok && ::recv(fd, &ack, 1, 0) == 1;
    ::close(fd);
    return ok;
}

}  // namespace

SingleInstance::SingleInstance(int lock_fd, int listen_fd, fs::path socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::stop_serving() {
    if (stop_fd_ < 0) return;
    const std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    if (server_.joinable()) server_.join();
    ::close(stop_fd_);
    stop_fd_ = -1;
}

void SingleInstance::release() {
    stop_serving();
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        ::unlink(socket_path_.c_str());
    }
    if (lock_fd_ >= 0) {
        ::close(lock_fd_);  // drops the lock
        lock_fd_ = -1;
    }
}

std::optional<std::vector<std::string>> SingleInstance::accept_handover(std::chrono::milliseconds limit) {
    if (listen_fd_ < 0) return std::nullopt;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return std::nullopt;
    // Only our own user can reach the socket (its folder is 0700), but a
    // client that trickles its bytes gets one deadline for the whole
    // message, not one per read.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string data;
    char buffer[4096];
    while (data.size() < max_message) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            data.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        (void)::poll(&p, 1, static_cast<int>(left.count()));
    }
    (void)::send(fd, "k", 1, MSG_NOSIGNAL);
    ::close(fd);
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '\0') {
            parts.push_back(data.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

void SingleInstance::serve(std::function<void(std::vector<std::string>)> on_handover) {
    if (listen_fd_ < 0 || stop_fd_ >= 0) return;
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stop_fd_ < 0) return;
    server_ = std::thread([this, on_handover = std::move(on_handover)] {
        for (;;) {
            pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[0].revents != 0) return;
            while (auto handover = accept_handover()) on_handover(std::move(*handover));
        }
    });
}

Result<InstanceClaim> claim_single_instance(const fs::path& dir, const std::vector<std::string>& args) {
    if (auto made = common::create_private_dirs(dir); !made) return make_error(made.error());
    const fs::path lock_path = dir / common::instance_lock_file_name;
    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0) return make_error(common::os_error_text(errno));
    const fs::path socket_path = socket_path_for(dir);
    // The lock taken, or the instance that holds it told. The first
    // instance may be starting up (its lock is held before its socket
    // listens); an intercept proxy that looks whether a window runs holds
    // the lock for an instant (common::window_runs): the lock is tried
    // again between the tries to tell.
    for (int attempt = 1;; ++attempt) {
        if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) break;
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EWOULDBLOCK) {
            ::close(lock_fd);
            return make_error(common::os_error_text(err));
        }
        sockaddr_un addr;
        const bool addressed = fill_address(socket_path, addr);
        const bool told = addressed && hand_over_once(addr, args);
        if (told || !addressed || attempt >= 50) {
            ::close(lock_fd);
            InstanceClaim claim;
            claim.handed_over = told;
            return claim;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // We hold the lock, so a socket file left here is a dead instance's.
    ::unlink(socket_path.c_str());
    sockaddr_un addr;
    int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd < 0 || !fill_address(socket_path, addr) ||
        ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd, 8) != 0) {
        int err = errno;
        if (listen_fd >= 0) ::close(listen_fd);
        ::close(lock_fd);
        return make_error(common::os_error_text(err));
    }
    ::chmod(socket_path.c_str(), 0600);
    InstanceClaim claim;
    claim.primary.reset(new SingleInstance(lock_fd, listen_fd, socket_path));
    return claim;
}

}  // namespace corvid::platform
