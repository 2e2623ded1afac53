// What finding the OS user of a loopback connection's peer costs (the HTTP
// proxy does it once for each connection it accepts), with many TCP
// sockets open on the machine: this program opens SOCKETS of its own (half
// client ends, half the ends it accepts), then times the lookup of the first
// connection's peer, the last one's and a pair nobody holds (both tables
// read to their end).
//
// Usage: corvid_peer_uid_bench [SOCKETS (default 1000)] [ROUNDS (default 2000)]
#include <sys/resource.h>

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
using corvid::sidecar::net::peer_uid;

std::size_t lines_in(const char* path) {
    std::ifstream in(path);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n > 0 ? n - 1 : 0;  // less the heading
}

}  // namespace

int main(int argc, char** argv) {
    const int sockets = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 2000;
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
    for (int i = 0; i < sockets / 2; ++i) {
        auto p = std::make_unique<Pair>(Pair{tcp::socket(io), tcp::socket(io)});
        p->client.connect(acceptor.local_endpoint());
        acceptor.accept(p->server);
        pairs.push_back(std::move(p));
    }
    fmt::print("{} sockets of ours open; /proc/net/tcp lists {}, /proc/net/tcp6 {}\n", 2 * pairs.size(),
               lines_in("/proc/net/tcp"), lines_in("/proc/net/tcp6"));

    auto time = [&](const char* what, const tcp::endpoint& ours, const tcp::endpoint& peer) {
        std::vector<double> us;
        us.reserve(rounds);
        bool found = false;
        for (int i = 0; i < rounds; ++i) {
            auto start = std::chrono::steady_clock::now();
            found = peer_uid(ours, peer).has_value();
            us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
        std::sort(us.begin(), us.end());
        fmt::print("{:<34} {:>5}  p50 {:8.1f} µs  p99 {:8.1f} µs  max {:8.1f} µs\n", what, found ? "found" : "none",
                   us[us.size() / 2], us[us.size() * 99 / 100], us.back());
    };
    const Pair& first = *pairs.front();
    const Pair& last = *pairs.back();
    time("the first connection's peer", first.server.local_endpoint(), first.server.remote_endpoint());
    time("the last connection's peer", last.server.local_endpoint(), last.server.remote_endpoint());
    time("a pair nobody holds", acceptor.local_endpoint(), {asio::ip::make_address("127.0.0.1"), 1});
    return 0;
}
