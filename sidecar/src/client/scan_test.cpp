/*
 * Tests the scan's choice of ports to probe, its reading of the intercept list and of server
 * entries, and the SseReader, mostly as tables of cases run in a loop. The SseReader tests feed
 * the same bytes whole and in small pieces, and expect the same events, stops and size bound
 * however the stream is cut.
 */
#include "client/scan.h"

#include <gtest/gtest.h>

#include "client/sse.h"
#include "common/testing/test_support.h"

namespace corvid::sidecar {
namespace {

// Port 8765 is left out only while ws_port is 0. A given ws_port replaces it, so in the second
// case 8765 is probed and 8080 is not. Repeats are dropped, and the first one keeps its place.
TEST(ScanPorts, NeverTheServePortNorAnInterceptsAndEachOnce) {
    struct Case {
        const char* name;
        std::vector<unsigned short> list;
        unsigned short ws_port;
        std::set<unsigned short> intercepts;
        std::vector<unsigned short> probed;
    };
    const Case cases[] = {
        {"without --ws-port 8765 is serve's", {3000, 8765, 8080}, 0, {}, {3000, 8080}},
        {"with it, that port instead", {3000, 8765, 8080}, 8080, {}, {3000, 8765}},
        {"intercept proxies", {3000, 9001, 9002}, 0, {9002}, {3000, 9001}},
        {"repeats", {3000, 3000, 4000}, 0, {}, {3000, 4000}},
    };
    for (const auto& c : cases) EXPECT_EQ(ports_to_probe(c.list, c.ws_port, c.intercepts), c.probed) << c.name;
}

TEST(ScanPorts, InterceptPortsComeFromTheListFile) {
    corvid::testing::TempDir tmp;
    EXPECT_TRUE(recorded_intercept_ports(tmp / "missing.json").empty());
    // Only an object whose proxy_port is a non-zero number counts. The string "9002", the 0 and
    // the bare 3 add nothing, which leaves 9001 and 9003.
    corvid::testing::write_file(
        tmp / "l.json", R"([{"proxy_port":9001},{"proxy_port":"9002"},{"proxy_port":0},3,{"proxy_port":9003}])");
    EXPECT_EQ(recorded_intercept_ports(tmp / "l.json"), (std::set<unsigned short>{9001, 9003}));
    corvid::testing::write_file(tmp / "bad.json", "{not json");
    EXPECT_TRUE(recorded_intercept_ports(tmp / "bad.json").empty());
}

TEST(ScannedServer, TypeCommandAndEnvFromTheEntry) {
    using nlohmann::json;
    struct Case {
        const char* name;
        json entry;
        std::string type;
        json cmd, url;
        std::vector<std::string> env_keys;
    };
    // Expected per case: a non-empty command makes the server stdio and leaves url null. Arguments
    // that are not strings follow the command as their JSON text, separated by spaces. An empty
    // command and url give "remote" with both null, whatever "type" says. The stashed __corvid_cmd
    // and __corvid_env are reported in place of command and env, so the relay key yields no env
    // name.
    const Case cases[] = {
        {"a command wins over a url", {{"command", "srv"}, {"url", "http://x/mcp"}}, "stdio", "srv", nullptr, {}},
        {"arguments that are not text keep their JSON",
         {{"command", "srv"}, {"args", {"--n", 3, true}}},
         "stdio",
         "srv --n 3 true",
         nullptr,
         {}},
        {"an empty command and url make a remote one",
         {{"command", ""}, {"url", ""}, {"type", "http"}},
         "remote",
         nullptr,
         nullptr,
         {}},
        // Our stdio intercept stashed "no env" and added only the relay key.
        {"the stashed env, even none",
         {{"command", "/x/corvid-sidecar"},
          {"args", {"stdio"}},
          {"env", {{"CRVD_RELAY_API_KEY", "k"}}},
          {"__corvid_cmd", "npx"},
          {"__corvid_args", nullptr},
          {"__corvid_env", nullptr}},
         "stdio",
         "npx",
         nullptr,
         {}},
        {"env names, sorted",
         {{"url", "http://x/mcp"}, {"env", {{"B", "1"}, {"A", "2"}}}},
         "http",
         nullptr,
         "http://x/mcp",
         {"A", "B"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With no config path given, each record should carry a null config_path and the id
        // "cursor||n".
        json s = scanned_server("cursor", std::nullopt, "n", c.entry);
        EXPECT_EQ(s["type"], c.type);
        EXPECT_EQ(s["cmd"], c.cmd);
        EXPECT_EQ(s["url"], c.url);
        EXPECT_EQ(s["env_keys"].get<std::vector<std::string>>(), c.env_keys);
        EXPECT_EQ(s["has_env_secrets"], !c.env_keys.empty());
        EXPECT_EQ(s["id"], "cursor||n");
        EXPECT_EQ(s["config_path"], nullptr);
    }
}

TEST(SseReader, EventsWithNamesAcrossPieces) {
    // The stream mixes a comment line, CRLF and LF line ends, and one event split over two data
    // lines. It also has a value with no space after its colon, and an event with only an id,
    // which carries no data and so is never delivered.
    const std::string stream =
        ": keep-alive\r\nevent: endpoint\r\ndata: /message?sessionId=1\r\n\r\n"
        "data: {\"a\":\ndata: 1}\n\nevent: other\ndata:x\n\nid: 7\n\n";
    // Fed whole and byte by byte, the same events come.
    for (std::size_t step : {stream.size(), std::size_t(1)}) {
        SseReader reader(1u << 20);
        std::vector<std::pair<std::string, std::string>> events;
        for (std::size_t i = 0; i < stream.size(); i += step) {
            reader.feed(std::string_view(stream).substr(i, step), [&](std::string_view e, std::string_view d) {
                events.emplace_back(e, d);
                return false;
            });
        }
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"endpoint", "/message?sessionId=1"}, {"message", "{\"a\":\n1}"}, {"other", "x"}};
        EXPECT_EQ(events, expected) << step;
    }
    // Stopping keeps the rest for the next call.
    SseReader reader(1u << 20);
    int seen = 0;
    auto stop = [&](std::string_view, std::string_view) { return ++seen == 1; };
    // The first event stops the reading. The stop keeps "data: 2\n\n", and the next call delivers
    // it even though that call brings no bytes.
    EXPECT_TRUE(reader.feed("data: 1\n\ndata: 2\n\n", stop));
    EXPECT_FALSE(reader.feed("", stop));
    EXPECT_EQ(seen, 2);
}

TEST(SseReader, StopsAtAnEventOrALinePastItsBound) {
    const std::string piece(1000, 'x');
    // Each start leaves a different kind of unfinished line: a data value, a second data line,
    // another field, or nothing. With "data: " the line is 9006 bytes after nine pieces, and the
    // tenth piece would make it 10006, so the reader gives up on the tenth or eleventh feed.
    for (const std::string start : {"data: ", "data: a\ndata: ", "id: ", ""}) {
        SCOPED_TRACE(start);
        SseReader reader(10000);
        int events = 0;
        auto on = [&](std::string_view, std::string_view) { return ++events, false; };
        EXPECT_FALSE(reader.feed("data: small\n\n" + start, on));
        int fed = 0;
        while (!reader.feed(piece, on) && fed < 100) ++fed;
        EXPECT_TRUE(reader.too_large());
        EXPECT_LE(fed, 11);
        EXPECT_TRUE(reader.feed("\n\n", on));
        EXPECT_EQ(events, 1);
    }
    // An event of many lines, each short.
    SseReader reader(10000);
    bool stopped = false;
    for (int i = 0; i < 100 && !stopped; ++i)
        stopped = reader.feed("data: " + piece + "\n", [](std::string_view, std::string_view) { return false; });
    EXPECT_TRUE(reader.too_large());
}

TEST(SseReader, AnEventPastItsBoundIsRefusedEvenWhenItCameInOnePiece) {
    for (const std::string& event : {"data: " + std::string(70, 'x') + "\n\n",
                                     "data: " + std::string(30, 'x') + "\ndata: " + std::string(30, 'x') + "\n\n"}) {
        // The bound is 50. The first event's single line is 76 bytes and is refused before it is
        // kept. The second event's lines fit, but their joined data would be 30 + 1 + 30 = 61.
        SseReader reader(50);
        int events = 0;
        EXPECT_TRUE(reader.feed(event + "data: small\n\n",
                                [&](std::string_view, std::string_view) { return ++events, false; }));
        EXPECT_TRUE(reader.too_large());
        EXPECT_EQ(events, 0);
    }
}

TEST(SseReader, EachEventIsBoundedByItselfNotByTheStreamBeforeIt) {
    SseReader reader(100);
    std::size_t events = 0;
    auto on = [&](std::string_view, std::string_view data) { return events += data.size() == 90, false; };
    // Each line is 97 bytes with its "\r", within 100. The stream's total, far larger, must not
    // count against any one event.
    const std::string event = "data: " + std::string(90, 'y') + "\r\n\r\n";
    std::string stream;
    for (int i = 0; i < 50; ++i) stream += event;
    // In one piece and in pieces cut anywhere.
    EXPECT_FALSE(reader.feed(stream, on));
    // Cutting every 7 bytes splits lines and CRLF pairs mid-way. The 50 events of each pass make
    // 100.
    for (std::size_t i = 0; i < stream.size(); i += 7) EXPECT_FALSE(reader.feed(stream.substr(i, 7), on));
    EXPECT_EQ(events, 100u);
    EXPECT_FALSE(reader.too_large());
}

// An event of 32 MiB in the pieces of a slow connection: taken whole, each
// byte looked at once (looked at again with each piece, this took minutes).
TEST(SseReader, ALongEventInSmallPiecesIsTakenWhole) {
    const std::string data(32u << 20, 'z');
    const std::string stream = "event: big\ndata: " + data + "\n\n";
    SseReader reader(64u << 20);
    std::string got;
    std::string_view rest = stream;
    bool stopped = false;
    while (!rest.empty() && !stopped) {
        const auto piece = rest.substr(0, 513);
        rest.remove_prefix(piece.size());
        stopped = reader.feed(piece, [&](std::string_view event, std::string_view d) {
            EXPECT_EQ(event, "big");
            got = d;
            return true;
        });
    }
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(reader.too_large());
    EXPECT_EQ(got.size(), data.size());
    EXPECT_EQ(got, data);
}

}  // namespace
}  // namespace corvid::sidecar
