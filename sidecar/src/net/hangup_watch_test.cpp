#include "net/hangup_watch.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace corvid::sidecar::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A loopback connection: `client` is the peer, `ours` the watched end.
struct Pair {
    asio::io_context ioc;
    tcp::socket client{ioc};
    tcp::socket ours{ioc};
    Pair() {
        tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
        client.connect(acceptor.local_endpoint());
        ours = acceptor.accept();
    }
    // Runs the context until `seen()`, or for a while at most.
    template <class Seen>
    void run_until(Seen seen, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!seen() && std::chrono::steady_clock::now() < deadline) {
            ioc.restart();
            ioc.run_for(20ms);
        }
    }
    // The watch's stop(), run to its end: whether the client had hung up.
    std::optional<bool> stop(HangupWatch& watch) {
        std::optional<bool> stopped;
        asio::co_spawn(ioc, watch.stop(), [&](std::exception_ptr, bool gone) { stopped = gone; });
        run_until([&] { return stopped.has_value(); });
        return stopped;
    }
};

// How a client treats the connection while its answer is on its way, and
// what the watch makes of it.
TEST(HangupWatch, TellsAHangUpAtOnceAndKeepsWhatWasSentAhead) {
    enum class Then { close, reset, stay };
    struct Case {
        const char* what;
        std::string sent_ahead;
        Then then;
        std::size_t keep;
        bool gone;
        std::string kept;
    };
    const Case cases[] = {
        {"a client that closes", "", Then::close, 100, true, ""},
        {"a client that resets", "", Then::reset, 100, true, ""},
        {"a client that sends its next request and stays", "GET / HTTP/1.1\r\n\r\n", Then::stay, 100, false,
         "GET / HTTP/1.1\r\n\r\n"},
        {"a client that sends ahead, then closes", "GET /", Then::close, 100, true, "GET /"},
        // Past the bound nothing more is read, so its end is not seen.
        {"a client that sends more than is kept, then closes", std::string(40, 'x'), Then::close, 16, false,
         std::string(16, 'x')},
    };
    for (const auto& c : cases) {
        Pair p;
        boost::beast::flat_buffer early;
        int told = 0;
        HangupWatch watch(p.ours, early, c.keep, [&] { ++told; });
        if (!c.sent_ahead.empty()) asio::write(p.client, asio::buffer(c.sent_ahead));
        if (c.then == Then::reset) p.client.set_option(asio::socket_base::linger(true, 0));
        if (c.then != Then::stay) p.client.close();
        // The hang-up (or, for a client that stays, what it sent) is taken
        // while the answer goes on; then the answer ends and the watch stops.
        p.run_until([&] { return c.gone ? watch.gone() : early.size() >= c.kept.size(); });
        // Time for a close it should not see.
        if (!c.gone) p.run_until([] { return false; }, 100ms);
        auto stopped = p.stop(watch);
        ASSERT_TRUE(stopped) << c.what;
        EXPECT_EQ(*stopped, c.gone) << c.what;
        EXPECT_EQ(told, c.gone ? 1 : 0) << c.what;
        EXPECT_EQ(boost::beast::buffers_to_string(early.data()), c.kept) << c.what;
    }
}

// A watch stopped before it has run leaves the socket to its owner at once,
// and a later read gets what the client sends.
TEST(HangupWatch, AWatchStoppedAtOnceLetsGoOfTheSocket) {
    Pair p;
    boost::beast::flat_buffer early;
    {
        HangupWatch watch(p.ours, early, 100, [] {});
        auto stopped = p.stop(watch);
        ASSERT_TRUE(stopped);
        EXPECT_FALSE(*stopped);
    }
    asio::write(p.client, asio::buffer(std::string_view("next")));
    char got[4];
    asio::read(p.ours, asio::buffer(got));
    EXPECT_EQ(std::string_view(got, 4), "next");
}

}  // namespace
}  // namespace corvid::sidecar::net
