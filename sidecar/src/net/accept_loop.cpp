#include "net/accept_loop.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "common/diagnostics.h"
#include "net/peer_user.h"

namespace corvid::sidecar::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// How long another user's connection is held, unread, before its reset,
// and how many are held at most.
constexpr std::chrono::milliseconds refusal_hold{100};
constexpr std::size_t held_refusals = 1024;

// A connection the door's thread took: its socket, its peer's end and,
// where it was looked up, its peer's user.
struct Accepted {
    int fd = -1;
    tcp::endpoint peer;
    std::optional<Uid> user;
};

void reset_fd(int fd) {
    const linger now{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(fd);
}

// An accepted socket waiting for a lookup in the tables: reset if it is
// dropped still held (the door closed before its turn came).
struct Held {
    int fd;
    explicit Held(int f) : fd(f) {}
    Held(Held&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held() {
        if (fd >= 0) reset_fd(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

tcp::endpoint endpoint_of(const sockaddr_storage& a, socklen_t size) {
    tcp::endpoint e;
    const std::size_t n = std::min<std::size_t>(size, e.capacity());
    std::memcpy(e.data(), &a, n);
    e.resize(n);
    return e;
}

std::optional<tcp::endpoint> local_of(int fd) {
    sockaddr_storage a{};
    socklen_t size = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) return std::nullopt;
    return endpoint_of(a, size);
}

void ring(int eventfd) {
    const std::uint64_t one = 1;
    ssize_t wrote;
    do {
        wrote = ::write(eventfd, &one, sizeof one);
    } while (wrote < 0 && errno == EINTR);
}

// Accept errors that are the connection's, not the listener's: the next
// one is taken at once (accept(2) names these).
bool connections_own(int error) {
    return error == ECONNABORTED || error == EINTR || error == EPROTO || error == ENETDOWN || error == ENOPROTOOPT ||
           error == EHOSTDOWN || error == ENONET || error == EHOSTUNREACH || error == EOPNOTSUPP ||
           error == ENETUNREACH || error == EPERM;
}

// What the listener's thread and the I/O thread share.
struct Door {
    int listener = -1;
    int stop = -1;  // eventfd: the door's thread ends
    int wake = -1;  // eventfd: connections wait for the I/O thread
    std::atomic<bool> stopping{false};
    std::string log_prefix;
    Admits admits = Admits::own_user;
    // The listener's own end, which is every accepted socket's where it is
    // bound to one address.
    std::optional<tcp::endpoint> local;
    std::atomic<std::size_t> waiting{0};  // lookups in the tables
    std::unique_ptr<asio::thread_pool> tables;

    // Another user's connections, refused and not yet reset: each is reset
    // `refusal_hold` after it was taken (or sooner, the oldest first, when
    // `held_max` are held), so that a program that connects again as soon
    // as it is refused waits that long between tries and does not fill the
    // kernel's queue ahead of the owner's connections. The door's thread's
    // alone; only the descriptor is held, unread, with no slot and no timer.
    struct Refused {
        int fd;
        std::chrono::steady_clock::time_point until;
    };
    std::deque<Refused> held;
    std::size_t held_max = 0;

    void refuse(int fd, std::chrono::steady_clock::time_point now) {
        if (held_max == 0) {
            reset_fd(fd);
            return;
        }
        if (held.size() >= held_max) {
            reset_fd(held.front().fd);
            held.pop_front();
        }
        held.push_back({fd, now + refusal_hold});
    }
    // Resets the refused connections whose time has come; the time to wait
    // for the next one (-1: none held), in milliseconds for poll.
    int reset_due() {
        const auto now = std::chrono::steady_clock::now();
        while (!held.empty() && held.front().until <= now) {
            reset_fd(held.front().fd);
            held.pop_front();
        }
        if (held.empty()) return -1;
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(held.front().until - now).count();
        return static_cast<int>(std::max<long long>(1, wait));
    }
    void reset_held() {
        for (auto& r : held) reset_fd(r.fd);
        held.clear();
    }

    std::mutex mutex;
    bool closed = false;
    std::vector<Accepted> ready;  // let in, for the I/O thread

    ~Door() {
        for (auto& a : ready) ::close(a.fd);
        if (listener >= 0) ::close(listener);
        if (stop >= 0) ::close(stop);
        if (wake >= 0) ::close(wake);
    }

    // Hands connections let in to the I/O thread; closed when the door is.
    void hand_over(std::span<Accepted> let_in) {
        if (let_in.empty()) return;
        {
            std::lock_guard lock(mutex);
            if (!closed) {
                ready.insert(ready.end(), let_in.begin(), let_in.end());
                let_in = {};
            }
        }
        for (auto& a : let_in) ::close(a.fd);
        ring(wake);
    }

    bool pause(int ms) {
        pollfd p{stop, POLLIN, 0};
        ::poll(&p, 1, ms);
        return !stopping.load();
    }

    void run(const std::shared_ptr<Door>& self);
    void sort(std::span<Accepted> batch, const std::shared_ptr<Door>& self);
};

void Door::run(const std::shared_ptr<Door>& self) {
    constexpr std::size_t at_once = 64;
    std::array<Accepted, at_once> batch;
    while (!stopping.load()) {
        std::array<pollfd, 2> p{{{listener, POLLIN, 0}, {stop, POLLIN, 0}}};
        if (::poll(p.data(), p.size(), reset_due()) < 0 && errno != EINTR) {
            common::log_line(fmt::format("{}accept failed: {}", log_prefix, std::strerror(errno)));
            if (!pause(100)) return;
            continue;
        }
        if (stopping.load()) return;
        // The queue is emptied, at_once at a time: each batch is sorted
        // (its peers' users asked at once) before the next is taken.
        for (bool more = true; more && !stopping.load();) {
            std::size_t n = 0;
            int error = 0;
            while (n < at_once) {
                sockaddr_storage from{};
                socklen_t size = sizeof from;
                int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) {
                    error = errno;
                    break;
                }
                batch[n++] = {fd, endpoint_of(from, size), std::nullopt};
            }
            sort(std::span(batch.data(), n), self);
            reset_due();
            if (n == at_once || connections_own(error)) continue;
            more = false;
            if (error == EAGAIN || error == EWOULDBLOCK) break;
            if (error == EBADF || error == EINVAL || error == ENOTSOCK) return;  // no listener any more
            common::log_line(fmt::format("{}accept failed: {}", log_prefix, std::strerror(error)));
            if (!pause(100)) return;
        }
    }
}

void Door::sort(std::span<Accepted> batch, const std::shared_ptr<Door>& self) {
    if (batch.empty()) return;
    std::array<Accepted, 64> ours;
    std::size_t n_ours = 0;
    auto let_in = [&](Accepted& a) {
        // Frames and answers are small: without TCP_NODELAY one can wait
        // for the peer's delayed ACK of the one before (40 ms on Linux).
        const int on = 1;
        ::setsockopt(a.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ours[n_ours++] = a;
    };
    if (admits == Admits::anyone) {
        for (auto& a : batch) let_in(a);
        hand_over(std::span(ours.data(), n_ours));
        return;
    }
    const Uid own = own_uid();
    std::array<PeerEnds, 64> ends;
    std::array<QuickPeerUid, 64> users;
    std::array<bool, 64> known{};
    for (std::size_t i = 0; i < batch.size(); ++i) {
        auto at = local ? local : local_of(batch[i].fd);
        if (!at) {
            known[i] = true;  // gone already
            users[i] = {true, std::nullopt};
            continue;
        }
        ends[i] = {*at, batch[i].peer};
    }
    quick_peer_uids(std::span(ends.data(), batch.size()), std::span(users.data(), batch.size()));
    // The owner's first, then the resets.
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (users[i].known && users[i].uid == own) {
            batch[i].user = own;
            let_in(batch[i]);
            batch[i].fd = -1;
        }
    }
    hand_over(std::span(ours.data(), n_ours));
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (batch[i].fd < 0) continue;
        if (users[i].known) {
            // Another user's; one whose peer is gone already is reset now.
            if (users[i].uid)
                refuse(batch[i].fd, now);
            else
                reset_fd(batch[i].fd);
            continue;
        }
        if (waiting.load() >= pending_lookups) {
            reset_fd(batch[i].fd);
            continue;
        }
        // Only the tables can tell, which takes as long as they are: on a
        // thread of their own.
        ++waiting;
        if (!tables) tables = std::make_unique<asio::thread_pool>(1);
        asio::post(*tables, [self, own, held = Held(batch[i].fd), ours = ends[i].ours, peer = ends[i].peer]() mutable {
            auto user = peer_uid(ours, peer);
            --self->waiting;
            if (user != own) return;  // reset as it goes
            const int on = 1;
            ::setsockopt(held.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            Accepted a{held.release(), peer, own};
            self->hand_over(std::span(&a, 1));
        });
    }
}

// The listener's thread, from its start to its end: stopped and joined
// when this goes, then the listening socket (the thread's copy of it) is
// closed and whatever it took is closed with it.
class DoorThread {
public:
    explicit DoorThread(std::shared_ptr<Door> door) : door_(std::move(door)) {
        thread_ = std::thread([door = door_] { door->run(door); });
    }
    DoorThread(const DoorThread&) = delete;
    DoorThread& operator=(const DoorThread&) = delete;
    ~DoorThread() {
        door_->stopping = true;
        ring(door_->stop);
        thread_.join();
        std::vector<Accepted> left;
        {
            std::lock_guard lock(door_->mutex);
            door_->closed = true;
            left.swap(door_->ready);
        }
        for (auto& a : left) ::close(a.fd);
        door_->reset_held();
        // The port is let go here; lookups under way in the tables end, and
        // their connections are reset.
        ::close(std::exchange(door_->listener, -1));
        door_->tables.reset();
    }

private:
    std::shared_ptr<Door> door_;
    std::thread thread_;
};

}  // namespace

asio::awaitable<void> accept_connections(tcp::acceptor& acceptor, std::shared_ptr<Connections> connections,
                                         StartConnection start, std::string log_prefix, Admits admits) {
    constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
    auto executor = acceptor.get_executor();
    auto door = std::make_shared<Door>();
    door->log_prefix = std::move(log_prefix);
    door->admits = admits;
    boost::system::error_code ec;
    auto local = acceptor.local_endpoint(ec);
    if (!ec && !local.address().is_unspecified()) door->local = local;
    // The thread's own copy of the listening socket: the caller's acceptor
    // may be closed whenever, and the thread's descriptor stays its own.
    door->listener = acceptor.is_open() ? ::fcntl(acceptor.native_handle(), F_DUPFD_CLOEXEC, 0) : -1;
    // A quarter of the descriptors this process may hold, at most
    // held_refusals: the rest stay for the owner's connections.
    rlimit files{};
    if (admits == Admits::own_user && ::getrlimit(RLIMIT_NOFILE, &files) == 0)
        door->held_max = std::min<std::size_t>(held_refusals, files.rlim_cur / 4);
    door->stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    door->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int wake_fd = door->wake < 0 ? -1 : ::fcntl(door->wake, F_DUPFD_CLOEXEC, 0);
    if (door->listener < 0 || door->stop < 0 || wake_fd < 0) {
        if (acceptor.is_open())
            common::log_line(fmt::format("{}cannot accept: {}", door->log_prefix, std::strerror(errno)));
        if (wake_fd >= 0) ::close(wake_fd);
        co_return;
    }
    // The listener's socket is nonblocking for the thread's accepts (the
    // copy shares the flag with the acceptor, which asio keeps nonblocking
    // anyway).
    ::fcntl(door->listener, F_SETFL, ::fcntl(door->listener, F_GETFL) | O_NONBLOCK);
    asio::posix::stream_descriptor wake(executor, wake_fd);
    DoorThread thread(door);
    // The caller closes the acceptor to stop: that ends this wait (nothing
    // else does: a listener signals no error), and with it the loop below.
    asio::co_spawn(
        executor,
        [](tcp::acceptor& acceptor, std::shared_ptr<Door> door) -> asio::awaitable<void> {
            constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
            for (;;) {
                auto [wec] = co_await acceptor.async_wait(tcp::acceptor::wait_error, use_tuple);
                if (wec || !acceptor.is_open()) break;
            }
            door->stopping = true;
            ring(door->stop);
            ring(door->wake);
        }(acceptor, door),
        asio::detached);
    std::vector<Accepted> ready;
    for (;;) {
        std::uint64_t rang = 0;
        auto [rec, got] = co_await wake.async_read_some(asio::buffer(&rang, sizeof rang), use_tuple);
        if (rec || door->stopping.load()) break;
        {
            std::lock_guard lock(door->mutex);
            ready.swap(door->ready);
        }
        for (auto& a : ready) {
            tcp::socket socket(executor);
            boost::system::error_code aec;
            socket.assign(a.peer.protocol(), a.fd, aec);
            if (aec) {
                ::close(a.fd);
                continue;
            }
            auto slot = connections->admit(a.peer.address(), shutdown_both(socket.native_handle()));
            if (!slot) continue;  // no room: the socket closes here
            if (a.user) slot->set_peer_user(*a.user);
            start(std::move(socket), std::move(slot));
        }
        ready.clear();
    }
}

void reset_connection(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

}  // namespace corvid::sidecar::net
