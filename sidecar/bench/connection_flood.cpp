// Another user's load on a loopback HTTP port, for measuring what it costs
// everyone else: this program holds SOCKETS TCP sockets open (half client
// ends, half the ends it accepts, which lengthens the machine's socket
// tables) and, from THREADS threads, loads PORT for SECONDS in one of three
// ways (MODE):
//   connect    connection after connection, each sending one small request
//              and reading the answer to its end (the default);
//   keepalive  one connection a thread, request after request over it (a
//              new connection when the server closes it);
//   halfhead   connections that send the start of a request's head and
//              never the rest, 64 held a thread (a new one for each the
//              server closes).
// The request goes to PATH (default /mcp, a small POST of JSON-RPC);
// /token-proof is asked as the back end asks serve's proof (a GET with a
// challenge). Run it as another user (e.g. setpriv --reuid=65534
// --regid=65534 --clear-groups) to load a listener that refuses that user.
//
// Usage: corvid_connection_flood PORT [SOCKETS (16000)] [THREADS (16)] [SECONDS (30)] [MODE] [PATH]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Set by SIGTERM or SIGINT: the flood ends early and reports.
volatile std::sig_atomic_t stopping = 0;

sockaddr_in loopback(unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

int connect_to(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    auto at = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fmt::print(stderr, "usage: corvid_connection_flood PORT [SOCKETS] [THREADS] [SECONDS]\n");
        return 2;
    }
    const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
    const int sockets = argc > 2 ? std::atoi(argv[2]) : 16000;
    const int threads = argc > 3 ? std::atoi(argv[3]) : 16;
    const int seconds = argc > 4 ? std::atoi(argv[4]) : 30;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    // The held sockets: pairs over a listener of our own.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto at = loopback(0);
    socklen_t size = sizeof at;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener, 4096) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
        fmt::print(stderr, "no listener of our own\n");
        return 1;
    }
    std::vector<int> held;
    for (int i = 0; i < sockets / 2; ++i) {
        int c = connect_to(ntohs(at.sin_port));
        int s = c < 0 ? -1 : ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0 || s < 0) {
            fmt::print(stderr, "held {} sockets, no more: {}\n", held.size(), std::strerror(errno));
            break;
        }
        held.push_back(c);
        held.push_back(s);
    }
    fmt::print("holding {} sockets; flooding 127.0.0.1:{} from {} threads for {} s\n", held.size(), port, threads,
               seconds);
    std::fflush(stdout);

    std::signal(SIGTERM, [](int) { stopping = 1; });
    std::signal(SIGINT, [](int) { stopping = 1; });
    const std::string mode = argc > 5 ? argv[5] : "connect";
    const std::string path = argc > 6 ? argv[6] : "/mcp";
    if (mode != "connect" && mode != "keepalive" && mode != "halfhead") {
        fmt::print(stderr, "MODE is connect, keepalive or halfhead, not {}\n", mode);
        return 2;
    }
    const std::string keep = mode == "connect" ? "close" : "keep-alive";
    const std::string request =
        path == "/token-proof"
            ? fmt::format(
                  "GET /token-proof HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: {}\r\n"
                  "X-Corvid-Token-Challenge: 00112233445566778899aabbccddeeff\r\n\r\n",
                  keep)
            : fmt::format(
                  "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: "
                  "{}\r\nContent-Length: 46\r\n\r\n{{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}}",
                  path, keep);
    const std::string half = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Half: ";
    std::atomic<long> answered{0}, failed{0};
    const auto started = std::chrono::steady_clock::now();
    const auto until = started + std::chrono::seconds(seconds);
    auto going = [&] { return !stopping && std::chrono::steady_clock::now() < until; };
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            char buf[4096];
            timeval wait{5, 0};
            if (mode == "connect") {
                while (going()) {
                    int fd = connect_to(port);
                    if (fd < 0) {
                        ++failed;
                        continue;
                    }
                    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
                    bool any = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0;
                    ssize_t got = 0, total = 0;
                    while (any && (got = ::recv(fd, buf, sizeof buf, 0)) > 0) total += got;
                    ::close(fd);
                    ++(total > 0 ? answered : failed);
                }
            } else if (mode == "keepalive") {
                int fd = -1;
                while (going()) {
                    if (fd < 0 && (fd = connect_to(port)) < 0) {
                        ++failed;
                        continue;
                    }
                    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
                    // One answer is small: one read takes it.
                    ssize_t got = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0
                                      ? ::recv(fd, buf, sizeof buf, 0)
                                      : -1;
                    if (got > 0) {
                        ++answered;
                        continue;
                    }
                    ++failed;
                    ::close(fd);
                    fd = -1;
                }
                if (fd >= 0) ::close(fd);
            } else {
                std::vector<pollfd> held_open;
                while (going()) {
                    while (held_open.size() < 64 && going()) {
                        int fd = connect_to(port);
                        if (fd < 0) {
                            ++failed;
                            break;
                        }
                        ::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
                        held_open.push_back({fd, POLLIN, 0});
                    }
                    // A server that closes one (or answers it) makes room for the next.
                    if (::poll(held_open.data(), held_open.size(), 100) <= 0) continue;
                    for (auto it = held_open.begin(); it != held_open.end();) {
                        if (it->revents == 0) {
                            ++it;
                            continue;
                        }
                        ++(::recv(it->fd, buf, sizeof buf, MSG_DONTWAIT) > 0 ? answered : failed);
                        ::close(it->fd);
                        it = held_open.erase(it);
                    }
                }
                for (auto& p : held_open) ::close(p.fd);
            }
        });
    }
    for (auto& w : workers) w.join();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    fmt::print("{} answered in {:.1f} s ({:.0f}/s), {} refused or failed\n", answered.load(), took,
               static_cast<double>(answered.load()) / took, failed.load());
    for (int fd : held) ::close(fd);
    return 0;
}
