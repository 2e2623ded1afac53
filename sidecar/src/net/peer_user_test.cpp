#include "net/peer_user.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

#include "common/process.h"
#include "testing/other_user.h"

namespace corvid::sidecar::net {

// For gtest, which names a case by its parameter.
void PrintTo(PeerLookup way, std::ostream* out) { *out << (way == PeerLookup::netlink ? "netlink" : "tables"); }

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

tcp::endpoint at(const char* address, unsigned short port) { return {asio::ip::make_address(address), port}; }

// As this machine's kernel writes them (each address word in its own byte
// order): 127.0.0.1 is 0100007F; ports 8080, 54321, 54322 are 1F90, D431, D432.
const char* const tcp4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1 0 100 0 0 10 0\n"
    "   1: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 65534        0 112 1 0 20 4 30 10 -1\n"
    "   2: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 113 1 0 20 4 30 10 -1\n"
    "   3: 0100007F:D432 0100007F:1F90 06 00000000:00000000 03:00001770 00000000     0        0 0 3 0\n"
    "   4: 0100007F:D433 0100007F:1F90 01 00000000:00000000\n";
const char* const tcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when "
    "retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 "
    "00000000  1000        0 121 1 0 100 0 0 10 0\n"
    "   1: 00000000000000000000000001000000:D431 00000000000000000000000001000000:1F90 01 00000000:00000000 "
    "00:00000000 "
    "00000000  1001        0 122 1 0 20 4 30 10 -1\n"
    "   2: 0000000000000000FFFF00000100007F:D432 0000000000000000FFFF00000100007F:1F90 01 00000000:00000000 "
    "00:00000000 "
    "00000000  1002        0 123 1 0 20 4 30 10 -1";

TEST(PeerUser, TheSocketOfAnAddressPairIsFoundInTheTables) {
    if constexpr (std::endian::native != std::endian::little)
        GTEST_SKIP() << "the tables above are a little-endian kernel's";
    struct Case {
        const char* what;
        const char* table;
        tcp::endpoint own, other;
        std::optional<Uid> uid;
    };
    const Case cases[] = {
        {"IPv4: the client's socket", tcp4, at("127.0.0.1", 54321), at("127.0.0.1", 8080), 65534},
        {"IPv4: the same pair the other way is the server's", tcp4, at("127.0.0.1", 8080), at("127.0.0.1", 54321),
         1000},
        {"IPv4: a socket in TIME_WAIT belongs to nobody", tcp4, at("127.0.0.1", 54322), at("127.0.0.1", 8080),
         std::nullopt},
        {"IPv4: a line cut short", tcp4, at("127.0.0.1", 54323), at("127.0.0.1", 8080), std::nullopt},
        {"IPv4: not found", tcp4, at("127.0.0.1", 54399), at("127.0.0.1", 8080), std::nullopt},
        {"IPv6", tcp6, at("::1", 54321), at("::1", 8080), 1001},
        {"IPv6, v4-mapped", tcp6, at("::ffff:127.0.0.1", 54322), at("::ffff:127.0.0.1", 8080), 1002},
        {"IPv6: not found", tcp6, at("::1", 54322), at("::1", 8080), std::nullopt},
        {"an empty table", "", at("127.0.0.1", 54321), at("127.0.0.1", 8080), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(uid_in_table(c.table, c.own, c.other), c.uid) << c.what;
}

// A connection over loopback, both its ends held here.
struct Pair {
    tcp::socket client, server;
};

std::unique_ptr<Pair> connect_to(asio::io_context& io, tcp::acceptor& acceptor, const tcp::endpoint& to) {
    auto p = std::make_unique<Pair>(Pair{tcp::socket(io), tcp::socket(io)});
    p->client.connect(to);
    acceptor.accept(p->server);
    return p;
}

// Each case both ways, each on its own: netlink where this kernel answers
// it, and the tables as where netlink is refused.
class PeerUserEachWay : public ::testing::TestWithParam<PeerLookup> {
protected:
    void SetUp() override {
        if (GetParam() == PeerLookup::netlink && peer_lookup() != PeerLookup::netlink)
            GTEST_SKIP() << "netlink's sock_diag does not answer here";
        force_peer_lookup(GetParam());
    }
    void TearDown() override { force_peer_lookup(std::nullopt); }
};

TEST_P(PeerUserEachWay, BothEndsOfARealConnectionAreOurs) {
    asio::io_context io;
    tcp::acceptor v4(io, at("127.0.0.1", 0));
    // Enough connections for the table to take more than one read.
    std::vector<std::unique_ptr<Pair>> pairs;
    for (int i = 0; i < 300; ++i) pairs.push_back(connect_to(io, v4, v4.local_endpoint()));
    for (const Pair* p : {pairs.front().get(), pairs.back().get()}) {
        EXPECT_EQ(peer_uid(p->server.local_endpoint(), p->server.remote_endpoint()), own_uid());
        EXPECT_EQ(peer_uid(p->client.local_endpoint(), p->client.remote_endpoint()), own_uid());
    }
    // A pair nobody holds.
    EXPECT_EQ(peer_uid(at("127.0.0.1", v4.local_endpoint().port()), at("127.0.0.1", 1)), std::nullopt);
    // Nor is a listener on the peer's end: it holds no pair.
    EXPECT_EQ(peer_uid(at("127.0.0.1", 1), v4.local_endpoint()), std::nullopt);
    // A closed connection's peer socket, once in TIME_WAIT, belongs to nobody.
    {
        auto closed = connect_to(io, v4, v4.local_endpoint());
        const auto ours = closed->server.local_endpoint(), peer = closed->server.remote_endpoint();
        closed->client.close();
        closed->server.close();
        std::optional<Uid> uid = own_uid();
        for (int i = 0; i < 500 && uid == own_uid(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            uid = peer_uid(ours, peer);
        }
        EXPECT_EQ(uid, std::nullopt);
    }

    // An IPv6 socket connected to an IPv4 listener holds its pair v4-mapped.
    {
        tcp::socket six(io);
        boost::system::error_code ec;
        six.open(tcp::v6(), ec);
        if (!ec) six.set_option(asio::ip::v6_only(false), ec);
        if (!ec) six.connect(at("::ffff:127.0.0.1", v4.local_endpoint().port()), ec);
        if (!ec) {
            tcp::socket accepted(io);
            v4.accept(accepted);
            EXPECT_EQ(peer_uid(accepted.local_endpoint(), accepted.remote_endpoint()), own_uid());
        }
    }

    // A dual-stack listener sees an IPv4 client v4-mapped; an IPv6 one as it is.
    boost::system::error_code ec;
    tcp::acceptor dual(io);
    dual.open(tcp::v6(), ec);
    if (!ec) dual.set_option(asio::ip::v6_only(false), ec);
    if (!ec) dual.bind(at("::", 0), ec);
    if (!ec) dual.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) GTEST_SKIP() << "no IPv6 here: " << ec.message();
    auto mapped = connect_to(io, dual, at("127.0.0.1", dual.local_endpoint().port()));
    EXPECT_TRUE(mapped->server.remote_endpoint().address().to_v6().is_v4_mapped());
    EXPECT_EQ(peer_uid(mapped->server.local_endpoint(), mapped->server.remote_endpoint()), own_uid());
    std::unique_ptr<Pair> six;
    try {
        six = connect_to(io, dual, at("::1", dual.local_endpoint().port()));
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no ::1 here: " << e.what();
    }
    EXPECT_EQ(peer_uid(six->server.local_endpoint(), six->server.remote_endpoint()), own_uid());
}

TEST_P(PeerUserEachWay, AnotherUsersConnectionIsTheirs) {
    std::string why;
    auto nobody = corvid::sidecar::testing::as_nobody(why);
    if (!nobody) GTEST_SKIP() << why;
    asio::io_context io;
    tcp::acceptor v4(io, at("127.0.0.1", 0));
    // bash as nobody holds a connection to us until its input ends.
    common::Command cmd{nobody->front(), {nobody->begin() + 1, nobody->end()}, {}, "/"};
    cmd.args.insert(cmd.args.end(),
                    {"/bin/bash", "-c",
                     "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(v4.local_endpoint().port()) + " && read -r _"});
    auto spawned = common::spawn(cmd);
    ASSERT_TRUE(spawned) << spawned.error();
    tcp::socket theirs(io);
    v4.accept(theirs);
    EXPECT_EQ(peer_uid(theirs.local_endpoint(), theirs.remote_endpoint()), Uid{corvid::sidecar::testing::nobody_uid});
    spawned->child->close_stdin();
}

// The tables take as long as they are, so they are read while the caller's
// thread goes on with its other work; the answer comes back to it.
TEST_P(PeerUserEachWay, TheAsyncLookupLeavesTheCallersThreadFreeAndAnswersOnIt) {
    asio::io_context io;
    tcp::acceptor v4(io, at("127.0.0.1", 0));
    auto p = connect_to(io, v4, v4.local_endpoint());
    std::thread::id answered_on;
    auto ask = [&](tcp::endpoint ours, tcp::endpoint peer) {
        return asio::co_spawn(
            io,
            [&, ours, peer]() -> asio::awaitable<std::optional<Uid>> {
                auto uid = co_await async_peer_uid(ours, peer);
                answered_on = std::this_thread::get_id();
                co_return uid;
            },
            asio::use_future);
    };
    auto found = ask(p->server.local_endpoint(), p->server.remote_endpoint());
    auto none = ask(at("127.0.0.1", v4.local_endpoint().port()), at("127.0.0.1", 1));
    // Runs after both lookups have started, before any answer that had to
    // wait for another thread.
    bool answered_before_next_job = false;
    asio::post(io, [&] { answered_before_next_job = answered_on != std::thread::id(); });
    io.run();
    if (GetParam() == PeerLookup::tables) {
        EXPECT_FALSE(answered_before_next_job) << "the tables were read on our thread";
    }
    EXPECT_EQ(found.get(), own_uid());
    EXPECT_EQ(none.get(), std::nullopt);
    EXPECT_EQ(answered_on, std::this_thread::get_id());
}

INSTANTIATE_TEST_SUITE_P(Ways, PeerUserEachWay, ::testing::Values(PeerLookup::netlink, PeerLookup::tables),
                         [](const auto& info) { return info.param == PeerLookup::netlink ? "netlink" : "tables"; });

}  // namespace
}  // namespace corvid::sidecar::net
