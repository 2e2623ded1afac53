// The listener's accept loop against real loopback connections of our own
// user (another user's are refused in the guard's end-to-end test).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/accept_loop.h"
#include "net/peer_user.h"

namespace corvid::sidecar::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A listener on 127.0.0.1 whose accept loop runs on a thread of the test's,
// keeping what it lets in.
struct Listener {
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
    unsigned short port = acceptor.local_endpoint().port();
    std::mutex mutex;
    std::vector<std::pair<tcp::socket, std::unique_ptr<ConnectionSlot>>> let_in;
    std::promise<void> ended;
    std::thread thread;

    explicit Listener(Admits admits) {
        asio::co_spawn(ioc,
                       accept_connections(
                           acceptor, std::make_shared<Connections>(),
                           [this](tcp::socket socket, std::unique_ptr<ConnectionSlot> slot) {
                               std::lock_guard lock(mutex);
                               let_in.emplace_back(std::move(socket), std::move(slot));
                           },
                           {}, admits),
                       [this](std::exception_ptr) { ended.set_value(); });
        thread = std::thread([this] { ioc.run(); });
    }
    ~Listener() {
        ioc.stop();
        thread.join();
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return let_in.size();
    }
    bool wait_for(std::size_t n) {
        for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
            if (count() >= n) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
};

class AcceptLoop : public ::testing::TestWithParam<Admits> {};

// What a client sent before it was accepted is all still there for the
// connection's own work: the loop reads nothing of it.
TEST_P(AcceptLoop, OurConnectionsAreLetInUnreadWithTheirUser) {
    Listener listener(GetParam());
    asio::io_context client_ioc;
    std::vector<tcp::socket> clients;
    for (int i = 0; i < 3; ++i) {
        clients.emplace_back(client_ioc);
        clients.back().connect({asio::ip::make_address_v4("127.0.0.1"), listener.port});
        asio::write(clients.back(), asio::buffer("hello " + std::to_string(i)));
    }
    ASSERT_TRUE(listener.wait_for(3));
    std::lock_guard lock(listener.mutex);
    std::vector<std::string> heard;
    for (auto& [socket, slot] : listener.let_in) {
        if (GetParam() == Admits::own_user) {
            EXPECT_EQ(slot->peer_user(), own_uid());
        } else {
            EXPECT_FALSE(slot->peer_user());
        }
        tcp::no_delay nodelay;
        socket.get_option(nodelay);
        EXPECT_TRUE(nodelay.value());
        std::string got(7, '\0');
        socket.non_blocking(false);
        asio::read(socket, asio::buffer(got));
        heard.push_back(got);
    }
    std::sort(heard.begin(), heard.end());
    EXPECT_EQ(heard, (std::vector<std::string>{"hello 0", "hello 1", "hello 2"}));
}

// A listener handing its port over closes its acceptor: the loop ends and
// the port is let go at once, so that the next connection goes to whoever
// holds it now (here: nobody, so it is refused).
TEST_P(AcceptLoop, ClosingTheAcceptorEndsTheLoopAndLetsThePortGo) {
    Listener listener(GetParam());
    asio::io_context client_ioc;
    tcp::socket first(client_ioc);
    first.connect({asio::ip::make_address_v4("127.0.0.1"), listener.port});
    ASSERT_TRUE(listener.wait_for(1));
    asio::post(listener.ioc, [&] { listener.acceptor.close(); });
    ASSERT_EQ(listener.ended.get_future().wait_for(10s), std::future_status::ready);
    tcp::socket late(client_ioc);
    boost::system::error_code ec;
    late.connect({asio::ip::make_address_v4("127.0.0.1"), listener.port}, ec);
    EXPECT_EQ(ec, asio::error::connection_refused) << ec.message();
    EXPECT_EQ(listener.count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ways, AcceptLoop, ::testing::Values(Admits::own_user, Admits::anyone),
                         [](const auto& info) { return info.param == Admits::own_user ? "OwnUser" : "Anyone"; });

}  // namespace
}  // namespace corvid::sidecar::net
