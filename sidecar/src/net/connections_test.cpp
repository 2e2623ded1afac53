#include "net/connections.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvid::sidecar::net {
namespace {

using boost::asio::ip::make_address;

TEST(Connections, ANewConnectionTakesThePlaceOfTheOldestWaitingOneWithoutCredentials) {
    ConnectionLimits limits;
    limits.total = 4;
    limits.per_peer = 3;
    auto table = std::make_shared<Connections>(limits);
    std::vector<int> closed;
    auto closer = [&](int i) { return [&closed, i] { closed.push_back(i); }; };
    const auto a = make_address("127.0.0.1");
    const auto b = make_address("127.0.0.2");

    auto a0 = table->admit(a, closer(0));
    auto a1 = table->admit(a, closer(1));
    auto a2 = table->admit(a, closer(2));
    a0->set_authenticated();  // the oldest showed the token
    a1->set_waiting(false);   // in the middle of a request
    // A's fourth takes the place of its oldest waiting one without the token.
    auto a3 = table->admit(a, closer(3));
    ASSERT_TRUE(a3);
    EXPECT_EQ(closed, std::vector<int>{2});
    EXPECT_EQ(table->count(), 3u);
    // Another peer fits under the total, then takes the oldest of anyone's.
    auto b0 = table->admit(b, closer(4));
    ASSERT_TRUE(b0);
    auto b1 = table->admit(b, closer(5));
    ASSERT_TRUE(b1);
    EXPECT_EQ(closed, (std::vector<int>{2, 3}));
    // With nothing that may go, a new connection is refused.
    b0->set_authenticated();
    b1->set_authenticated();
    EXPECT_FALSE(table->admit(b, closer(6)));
    // A slot that ends leaves the count.
    a2.reset();
    a3.reset();
    b1.reset();
    EXPECT_EQ(table->count(), 3u);
    EXPECT_TRUE(table->admit(b, closer(7)));
}

TEST(Connections, ARequestReservesWhatItsBodyCanBe) {
    struct Case {
        const char* what;
        std::optional<std::uint64_t> content_length;
        bool chunked;
        std::size_t reserved;
    };
    const Case cases[] = {
        {"no Content-Length nor chunks (GET, DELETE)", std::nullopt, false, 0},
        {"an empty body", 0, false, 0},
        {"its Content-Length", 734, false, 734},
        {"a Content-Length over the limit, at most the limit", 5000, false, 1000},
        {"chunks, up to the limit", std::nullopt, true, 1000},
    };
    for (const auto& c : cases) EXPECT_EQ(body_bound(c.content_length, c.chunked, 1000), c.reserved) << c.what;
}

TEST(Connections, BodiesWithoutCredentialsShareOneBudget) {
    ConnectionLimits limits;
    limits.unauthenticated_body_budget = 100;
    auto table = std::make_shared<Connections>(limits);
    auto first = table->reserve_body(60);
    ASSERT_TRUE(first);
    EXPECT_FALSE(table->reserve_body(41));
    auto second = table->reserve_body(40);
    ASSERT_TRUE(second);
    EXPECT_EQ(table->bodies_held(), 100u);
    first.reset();
    EXPECT_TRUE(table->reserve_body(60));
    EXPECT_EQ(table->bodies_held(), 40u);  // the one just above is given back at once
}

}  // namespace
}  // namespace corvid::sidecar::net
