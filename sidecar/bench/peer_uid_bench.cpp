// What finding the OS user of a loopback connection's peer costs (the HTTP
// proxy does it once for each connection it accepts), with many TCP
// sockets open on the machine: a helper process holds SOCKETS of them (half
// client ends, half the ends it accepts), then this one times the lookup of
// its own connection's peer and of a pair nobody holds (for the tables, both
// read to their end), each way: netlink's sock_diag, and the tables, as
// where netlink is refused.
//
// Usage: corvid_peer_uid_bench [SOCKETS (default 1000)] [ROUNDS (default 2000)]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "net/peer_user.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace net = corvid::sidecar::net;

std::size_t lines_in(const char* path) {
    std::ifstream in(path);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n > 0 ? n - 1 : 0;  // less the heading
}

// The helper: opens `sockets` sockets, says so on `ready` and holds them
// until `hold` ends.
[[noreturn]] void hold_sockets(int sockets, int ready, int hold) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    struct Pair {
        tcp::socket client, server;
    };
    std::vector<std::unique_ptr<Pair>> pairs;
    try {
        for (int i = 0; i < sockets / 2; ++i) {
            auto p = std::make_unique<Pair>(Pair{tcp::socket(io), tcp::socket(io)});
            p->client.connect(acceptor.local_endpoint());
            acceptor.accept(p->server);
            pairs.push_back(std::move(p));
        }
    } catch (const std::exception& e) {
        fmt::print(stderr, "the helper opened {} sockets: {}\n", 2 * pairs.size(), e.what());
    }
    char byte = 1;
    (void)!::write(ready, &byte, 1);
    while (::read(hold, &byte, 1) > 0) {
    }
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    const int sockets = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 2000;
    int ready[2], hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) return 1;
    pid_t helper = ::fork();
    if (helper < 0) return 1;
    if (helper == 0) {
        ::close(ready[0]);
        ::close(hold[1]);
        hold_sockets(sockets, ready[1], hold[0]);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    char byte;
    if (::read(ready[0], &byte, 1) != 1) return 1;

    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket client(io), server(io);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    fmt::print("the helper holds {} sockets; /proc/net/tcp lists {}, /proc/net/tcp6 {}; netlink {}\n", sockets,
               lines_in("/proc/net/tcp"), lines_in("/proc/net/tcp6"),
               net::peer_lookup() == net::PeerLookup::netlink ? "answers" : "is refused here");

    auto time = [&](const char* way, const char* what, const tcp::endpoint& ours, const tcp::endpoint& peer) {
        std::vector<double> us;
        us.reserve(rounds);
        bool found = false;
        for (int i = 0; i < rounds; ++i) {
            auto start = std::chrono::steady_clock::now();
            found = net::peer_uid(ours, peer).has_value();
            us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
        std::sort(us.begin(), us.end());
        fmt::print("{:<8} {:<26} {:>5}  p50 {:8.1f} µs  p99 {:8.1f} µs  max {:8.1f} µs\n", way, what,
                   found ? "found" : "none", us[us.size() / 2], us[us.size() * 99 / 100], us.back());
    };
    for (auto way_of : {net::PeerLookup::netlink, net::PeerLookup::tables}) {
        net::force_peer_lookup(way_of);
        const char* way = way_of == net::PeerLookup::netlink ? "netlink" : "tables";
        time(way, "a connection's peer", server.local_endpoint(), server.remote_endpoint());
        time(way, "a pair nobody holds", acceptor.local_endpoint(), {asio::ip::make_address("127.0.0.1"), 1});
    }
    ::close(hold[1]);
    ::waitpid(helper, nullptr, 0);
    return 0;
}
