// A bare TCP forwarder, for the capture benchmark only: every connection
// accepted on 127.0.0.1:PORT gets one connection of its own to the
// upstream, kept as long as the client keeps its own, and bytes are copied
// both ways as they come. Nothing is parsed or recorded. It is the HTTP
// proxy's reference, as the bare relay is the stdio relay's: what it costs
// over talking to the server directly is the floor of any forwarder that
// is a process of its own on this machine.
//
// Usage: corvid_bare_forwarder PORT UPSTREAM_PORT
//   one thread per direction and connection, each blocked in read(2);
//   TCP_NODELAY on both sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "common/atomic_write.h"

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

void no_delay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Copies until either side ends, then passes the end on.
void pump(int from, int to) {
    static thread_local char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (!corvid::common::write_all(to, std::string_view(buf, static_cast<size_t>(n)))) break;
    }
    ::shutdown(to, SHUT_WR);
    ::shutdown(from, SHUT_RD);
}

void serve_one(int client, int upstream_port) {
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = loopback(upstream_port);
    if (up < 0 || ::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(client);
        if (up >= 0) ::close(up);
        return;
    }
    no_delay(up);
    std::thread back([client, up] { pump(up, client); });
    pump(client, up);
    back.join();
    ::close(client);
    ::close(up);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: corvid_bare_forwarder PORT UPSTREAM_PORT\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int upstream_port = std::atoi(argv[2]);
    ::signal(SIGPIPE, SIG_IGN);
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto addr = loopback(port);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 128) != 0) {
        std::perror("corvid_bare_forwarder: listen");
        return 1;
    }
    for (;;) {
        int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return 1;
        }
        no_delay(client);
        std::thread(serve_one, client, upstream_port).detach();
    }
}
