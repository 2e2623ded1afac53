/*
 * Tests SseRelay by feeding each stream whole, one byte at a time and in 7-byte pieces. Each run
 * checks that the bytes passed on equal the input or its rewritten form, and that each event
 * handed over has the expected kept text and size, plus members when cut. relay drives one relay,
 * collects its events and appends what finish gives back. Two further tests feed 64 MiB without a
 * line end, and call forget partway through an event.
 */
#include "capture/sse_relay.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "capture/proxy_rules.h"

namespace corvid::sidecar {
namespace {

// The endpoint cases expect URLs on this upstream's host and port to come out with proxy's origin,
// and any other endpoint to pass unchanged.
const net::Upstream up = *parse_upstream("http://127.0.0.1:3001/sse");
const std::string proxy = "http://127.0.0.1:9000";

// What the relay gave for one stream: the bytes passed on and the events.
struct Relayed {
    std::string passed;
    std::vector<SseData> events;
};

// The stream fed in pieces of `piece` bytes (0: all at once).
Relayed relay(std::string_view stream, std::size_t piece, std::size_t keep) {
    Relayed r;
    SseRelay sse(
        up, proxy, [&](SseData&& d) { r.events.push_back(std::move(d)); }, keep);
    for (std::size_t at = 0; at < stream.size();) {
        // Piece 0 takes the whole stream in one feed; otherwise the last piece is what remains,
        // e.g. 10 bytes in pieces of 7 give 7 then 3.
        const std::size_t n = piece == 0 ? stream.size() : std::min(piece, stream.size() - at);
        r.passed.append(sse.feed(stream.substr(at, n)));
        at += n;
    }
    // Without finish, a held field name or endpoint line would be missing from passed.
    r.passed += sse.finish();
    return r;
}

struct Event {
    std::string text;
    std::size_t size;
    // Compared only when the relay reports the event cut.
    std::string members = "";
};

struct Case {
    std::string what;
    std::string stream;
    std::vector<Event> events;
    std::string passed = "";  // empty: the stream as it came
};

std::string big(std::size_t n) {
    std::string s;
    // Repeats a to z, so every slice is predictable: big(3) is "abc".
    for (std::size_t i = 0; s.size() < n; ++i) s += static_cast<char>('a' + i % 26);
    return s;
}

TEST(SseRelay, PassesEveryStreamOnAsItComesAndKeepsOfEachEventWhatItsRecordHolds) {
    constexpr std::size_t keep = 40;
    const std::string message = R"({"jsonrpc":"2.0","id":1,"result":{}})";
    // The result before the id, as some SDKs write it, and far past `keep`.
    const std::string large = R"({"result":{"text":")" + big(200) + R"("},"jsonrpc":"2.0","id":"x-9"})";
    // Sizes count the newline that joins data lines: "data: b" then "data:c" gives "b\nc", size 3.
    // "data:  d" keeps one of its two spaces, size 2. The large event split over two lines is
    // large.size() + 1. The too-long endpoint line is 22 prefix bytes plus 70000, passed on
    // unrewritten.
    const std::vector<Case> cases = {
        {"one event", "event: message\ndata: " + message + "\n\n", {{message, message.size()}}},
        {"many small events, one of two data lines",
         "data: a\n\n: a comment\nid: 4\nretry: 10\n\ndata: b\ndata:c\n\ndata:  d\n\n",
         {{"a", 1}, {"b\nc", 3}, {" d", 2}}},
        {"data lines without a colon", "data\ndata\n\n", {{"\n", 1}}},
        {"CRLF line ends", "data: a\r\ndata: b\r\n\r\n", {{"a\nb", 3}}},
        {"CR line ends", "data: a\rdata: b\r\rdata: c\r\r", {{"a\nb", 3}, {"c", 1}}},
        {"an event larger than its record",
         "data: " + large + "\n\n",
         {{large.substr(0, keep), large.size(), R"({"id":"x-9"})"}}},
        {"a large event over data lines",
         "data: " + large.substr(0, 100) + "\ndata: " + large.substr(100) + "\n\n",
         {{large.substr(0, keep), large.size() + 1, R"({"id":"x-9"})"}}},
        {"an endless line", "data: " + big(500), {{big(keep), 500, "{}"}}},
        {"an endless line of another field", "id: " + big(500), {}},
        {"an endless line without a colon", big(500), {}},
        {"an event whose blank line never came", "data: a\ndata: b", {{"a\nb", 3}}},
        {"an endpoint on the upstream",
         "event: endpoint\ndata: http://127.0.0.1:3001/messages?s=1\r\n\r\ndata: http://127.0.0.1:3001/x\n\n",
         {{"http://127.0.0.1:3001/messages?s=1", 34}, {"http://127.0.0.1:3001/x", 23}},
         "event: endpoint\ndata: http://127.0.0.1:9000/messages?s=1\r\n\r\ndata: http://127.0.0.1:3001/x\n\n"},
        {"an endpoint elsewhere", "event: endpoint\ndata:/messages?s=1\r\r", {{"/messages?s=1", 13}}},
        {"an endpoint cut short by the stream's end",
         "event: endpoint\ndata: http://127.0.0.1:3001/m",
         {{"http://127.0.0.1:3001/m", 23}}},
        {"an endpoint line too long to be one",
         "event: endpoint\ndata: http://127.0.0.1:3001/" + big(70000) + "\n\n",
         {{("http://127.0.0.1:3001/" + big(70000)).substr(0, keep), 70022, "{}"}}},
    };
    for (const auto& c : cases) {
        // The one-byte run puts a split point inside every name, CRLF and endpoint URL, so held
        // state must carry across feeds.
        for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
            SCOPED_TRACE(fmt::format("{}, in pieces of {}", c.what, piece));
            Relayed r = relay(c.stream, piece, keep);
            EXPECT_TRUE(r.passed == (c.passed.empty() ? c.stream : c.passed)) << r.passed.substr(0, 200);
            ASSERT_EQ(r.events.size(), c.events.size());
            for (std::size_t i = 0; i < c.events.size(); ++i) {
                EXPECT_EQ(r.events[i].text, c.events[i].text) << i;
                EXPECT_EQ(r.events[i].size, c.events[i].size) << i;
                // cut() must agree with the expected size, e.g. the large event keeps 40 of its
                // large.size() bytes.
                EXPECT_EQ(r.events[i].cut(), c.events[i].size > c.events[i].text.size()) << i;
                if (r.events[i].cut()) {
                    EXPECT_EQ(r.events[i].members, c.events[i].members) << i;
                }
            }
        }
    }
}

TEST(SseRelay, NeverHoldsMoreThanAFewBytesOfALineHoweverLong) {
    // 64 MiB without a line end, in the proxy's reads of 16 KiB: each read
    // goes on whole, but for a field name that waits for its colon.
    for (const std::string start : {"data: ", "id: ", ""}) {
        SCOPED_TRACE(start);
        std::vector<SseData> events;
        SseRelay sse(up, proxy, [&](SseData&& d) { events.push_back(std::move(d)); });
        const std::string piece = big(16384);
        std::size_t passed = sse.feed(start).size();
        // 4096 reads of 16 KiB make 64 MiB. Each feed must give back at least its input, so at
        // most a field name from "data: " or "id: " is ever delayed, and the nameless line is
        // flushed once its run passes 16 bytes.
        for (int i = 0; i < 4096; ++i) {
            const std::size_t out = sse.feed(piece).size();
            ASSERT_GE(out, piece.size()) << i;
            passed += out;
        }
        passed += sse.finish().size();
        EXPECT_EQ(passed, start.size() + (64u << 20));
        // Only the data line makes an event; the id line and the nameless line carry none. Its
        // kept text stops at record_raw_limit, the default keep.
        ASSERT_EQ(events.size(), start == "data: " ? 1u : 0u);
        if (!events.empty()) {
            EXPECT_EQ(events[0].text.size(), record_raw_limit);
            EXPECT_EQ(events[0].size, 64u << 20);
        }
    }
}

// An event whose record is given up midway passes on whole and is handed
// over with its size alone; the one after it is kept again.
TEST(SseRelay, AnEventForgottenMidwayKeepsNothingMoreAndTheNextIsKeptAgain) {
    const std::string first = R"({"jsonrpc":"2.0","method":"a","params":{"t":")" + big(100) + R"("}})";
    const std::string second = R"({"jsonrpc":"2.0","method":"b"})";
    const std::string stream = "data: " + first + "\n\ndata: " + second + "\n\n";
    std::vector<SseData> events;
    SseRelay sse(up, proxy, [&](SseData&& d) { events.push_back(std::move(d)); });
    std::string passed(sse.feed(stream.substr(0, 50)));
    // The first 50 bytes are "data: " and 44 bytes of first, all within the default keep.
    EXPECT_EQ(sse.kept(), 44u);
    sse.forget();
    EXPECT_EQ(sse.kept(), 0u);
    // After forget, the rest of first must still pass on whole.
    passed += sse.feed(stream.substr(50));
    passed += sse.finish();
    EXPECT_EQ(passed, stream);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].given_up);
    EXPECT_EQ(events[0].text, "");
    // The size still counts all of first, because add_data adds to it before checking forgetting_.
    EXPECT_EQ(events[0].size, first.size());
    EXPECT_FALSE(events[1].given_up);
    // The second event is kept whole, because event_ends cleared the forgetting state.
    EXPECT_EQ(events[1].text, second);
}

}  // namespace
}  // namespace corvid::sidecar
