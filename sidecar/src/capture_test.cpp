/*
 * Tests that records_from_message turns one JSON-RPC message, or each valid member of a batch,
 * into a flat record carrying the capture tags, timestamp, transport and direction, and yields
 * nothing for text that is not JSON-RPC. Also tests that LineSplitter rebuilds lines across chunks
 * and drops overlong ones, and that new_session_id gives distinct version-4 UUID text.
 */
#include "capture.h"

#include <gtest/gtest.h>

namespace corvid::sidecar {
namespace {

using json = nlohmann::json;

// The third tag is left empty, and the first request's checks expect `client` to come out null,
// while the first two tags appear as session_id and server_name.
const CaptureTags tags{"s-1", "everything", ""};

TEST(RecordsFromMessage, RequestsNotificationsResponsesAndBatches) {
    auto req = records_from_message(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo","arguments":{"m":"hi"}}})",
                                    client_to_server, "stdio", tags, 12.5);
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0]["method"], "tools/call");
    // The numeric id 7 is stored as the text "7", so msg_id has one type whether the message used
    // a number or a string.
    EXPECT_EQ(req[0]["msg_id"], "7");
    EXPECT_EQ(req[0]["params_json"], R"({"name":"echo","arguments":{"m":"hi"}})");  // its own text
    EXPECT_EQ(req[0]["result_json"], nullptr);
    EXPECT_EQ(req[0]["ts"], 12.5);
    EXPECT_EQ(req[0]["session_id"], "s-1");
    EXPECT_EQ(req[0]["server_name"], "everything");
    EXPECT_EQ(req[0]["client"], nullptr);
    EXPECT_EQ(req[0]["transport"], "stdio");
    EXPECT_EQ(req[0]["direction"], "client->server");

    auto note = records_from_message(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", client_to_server, "stdio", tags, 1);
    ASSERT_EQ(note.size(), 1u);
    // A notification has neither id nor params, and both fields are present as null rather than
    // missing.
    EXPECT_EQ(note[0]["msg_id"], nullptr);
    EXPECT_EQ(note[0]["params_json"], nullptr);

    auto err = records_from_message(R"({"jsonrpc":"2.0","id":"a-1","error":{"code":-32601,"message":"no"}})",
                                    server_to_client, "http", tags, 1);
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0]["method"], nullptr);
    EXPECT_EQ(err[0]["msg_id"], "a-1");  // a text id stays as it is
    EXPECT_EQ(err[0]["error_json"], R"({"code":-32601,"message":"no"})");

    auto batch = records_from_message(R"([{"jsonrpc":"2.0","id":1,"result":{}},{"nope":1},{"jsonrpc":"2.0","method":"x"}])",
                                      server_to_client, "sse", tags, 1);
    // Of the three batch members, {"nope":1} lacks "jsonrpc" and is dropped alone; the other two
    // still give records, in batch order.
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0]["result_json"], "{}");
    EXPECT_EQ(batch[1]["method"], "x");

    // Plain text, empty input, an object without "jsonrpc", an array of numbers and a bare number
    // all give no records.
    for (const char* not_rpc : {"hello", "", "{\"a\":1}", "[1,2]", "42"}) {
        EXPECT_TRUE(records_from_message(not_rpc, server_to_client, "stdio", tags, 1).empty()) << not_rpc;
    }
}

TEST(LineSplitter, JoinsChunksCutsLinesAndSkipsOverlongOnes) {
    // Limit 8, traced: "ab"+"c\r" gives "abc" with the CR stripped, then "de", then "" from the
    // blank line; "f" waits and joins the next chunk as "f0123456789", which has 11 characters and
    // is skipped; "ok" follows.
    LineSplitter split(8);
    std::vector<std::string> lines;
    auto keep = [&](std::string_view l) { lines.emplace_back(l); };
    split.feed("ab", keep);
    split.feed("c\r\nde\n\nf", keep);
    split.feed("0123456789\nok\n", keep);  // "f0123456789" is too long
    EXPECT_EQ(lines, (std::vector<std::string>{"abc", "de", "", "ok"}));
}

TEST(NewSessionId, IsARandomVersion4Uuid) {
    auto a = new_session_id();
    ASSERT_EQ(a.size(), 36u);
    // In the 8-4-4-4-12 layout, index 14 is the version digit.
    EXPECT_EQ(a[14], '4');
    // Randomness is only checked as two calls in a row giving different ids.
    EXPECT_NE(a, new_session_id());
}

}  // namespace
}  // namespace corvid::sidecar
