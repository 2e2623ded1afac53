/*
 * Tests the making of records from JSON-RPC text: whole messages, batches, cut heads, long lines,
 * the proxy's own answers and non-JSON event data. They check the payload and raw-text limits and
 * the marking of repaired or cut records. Most tests also run RecordEncoder on the same input and
 * compare its parsed text with records_from_message's documents, so the two forms of a record stay
 * equal. The LineSplitter tests feed bytes in chunks and check which lines reach the short
 * callback and which reach the long one.
 */
#include "capture/record.h"

#include <fmt/format.h>

#include "capture/envelope_watch.h"

#include "ids.h"
#include "store/trace_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json_limits.h"
#include "common/testing/deep_json.h"

namespace corvid::sidecar {
namespace {

using json = nlohmann::json;

// The client tag is empty, so every record made with these tags carries client null.
const CaptureTags tags{"s-1", "everything", ""};

TEST(RecordsFromMessage, RequestsNotificationsResponsesAndBatches) {
    auto req = records_from_message(
        R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo","arguments":{"m":"hi"}}})",
        client_to_server, "stdio", tags, 12.5);
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0]["method"], "tools/call");
    // A number id is recorded as its text, not as a JSON number.
    EXPECT_EQ(req[0]["msg_id"], "7");
    // params_json is the member's own text, compacted, rather than a document re-serialized from
    // it.
    EXPECT_EQ(req[0]["params_json"], R"({"name":"echo","arguments":{"m":"hi"}})");  // its own text
    EXPECT_EQ(req[0]["result_json"], nullptr);
    EXPECT_EQ(req[0]["ts"], 12.5);
    EXPECT_EQ(req[0]["session_id"], "s-1");
    EXPECT_EQ(req[0]["server_name"], "everything");
    EXPECT_EQ(req[0]["client"], nullptr);
    EXPECT_EQ(req[0]["transport"], "stdio");
    EXPECT_EQ(req[0]["direction"], "client->server");

    auto note = records_from_message(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", client_to_server,
                                     "stdio", tags, 1);
    ASSERT_EQ(note.size(), 1u);
    EXPECT_EQ(note[0]["msg_id"], nullptr);
    EXPECT_EQ(note[0]["params_json"], nullptr);

    auto err = records_from_message(R"({"jsonrpc":"2.0","id":"a-1","error":{"code":-32601,"message":"no"}})",
                                    server_to_client, "http", tags, 1);
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0]["method"], nullptr);
    EXPECT_EQ(err[0]["msg_id"], "a-1");  // a text id stays as it is
    EXPECT_EQ(err[0]["error_json"], R"({"code":-32601,"message":"no"})");

    auto batch =
        records_from_message(R"([{"jsonrpc":"2.0","id":1,"result":{}},{"nope":1},{"jsonrpc":"2.0","method":"x"}])",
                             server_to_client, "sse", tags, 1);
    // The middle element, {"nope":1}, is no JSON-RPC message and gives no record, so three
    // elements give two records.
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0]["result_json"], "{}");
    EXPECT_EQ(batch[1]["method"], "x");
    // Each record carries its own message's text, as it came.
    EXPECT_EQ(batch[0][raw_key], R"({"jsonrpc":"2.0","id":1,"result":{}})");
    EXPECT_EQ(batch[1][raw_key], R"({"jsonrpc":"2.0","method":"x"})");
    // The byte-order mark, the leading space and the trailing "\r\n" fall outside the object, so
    // the raw text drops them; the whitespace inside the object stays.
    const std::string spaced = "\xef\xbb\xbf {\n \"jsonrpc\" : \"2.0\",\t\"method\":\"y\" }\r\n";
    auto own = records_from_message(spaced, client_to_server, "stdio", tags, 1);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0][raw_key], "{\n \"jsonrpc\" : \"2.0\",\t\"method\":\"y\" }");

    // Not JSON, empty text, an object without JSON-RPC members, an array of non-objects, and a
    // bare number: none of these gives a record.
    for (const char* not_rpc : {"hello", "", "{\"a\":1}", "[1,2]", "42"}) {
        EXPECT_TRUE(records_from_message(not_rpc, server_to_client, "stdio", tags, 1).empty()) << not_rpc;
    }
}

// Texts that are JSON exactly when nlohmann's parser says so, each put
// where a response's result goes.
const char* const values[] = {
    R"({"a":[1,-2,0,3.25,-0.5e-3,1E+2,12345678901234567890123],"b":{"c":null,"d":true,"e":false}})",
    R"("plain")",
    R"("quote \" backslash \\ slash \/ \b\f\n\r\t")",
    R"("\u00e9\u20ac\ud83d\ude00")",
    "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
    R"([[[[[[[[[[{"x":[{}]}]]]]]]]]]])",
    "[]",
    "{}",
    "-0",
    "0",
    " { \"sp aced\" : [ 1 , 2 ] ,\t\"s\":\" a b \" } ",
    // not JSON
    "",
    "01",
    "1.",
    ".5",
    "-",
    "+1",
    "1e",
    "1e+",
    "0x10",
    "tru",
    "nul",
    "True",
    "[1,]",
    "{\"a\":1,}",
    "{\"a\"}",
    "{a:1}",
    "[1 2]",
    "[}",
    "{]",
    "[",
    "{\"a\":",
    "\"open",
    "'single'",
    R"("\x")",
    R"("\u12")",
    "\"tab\there\"",
    "1 2",
    "NaN",
    "Infinity",
    "\"\xff",
    R"("\ud800)",
};

// Texts that are JSON but for their characters, and what they are recorded as.
const std::pair<const char*, const char*> repairable[] = {
    {R"("\ud83d")", R"("\ufffd")"},
    {R"("\ude00")", R"("\ufffd")"},
    {R"("\ud83d\u0041")", R"("\ufffd\u0041")"},
    {R"(["\\ud800"])", nullptr},  // an escaped backslash: no escape, nothing to repair
    {"\"\xc3\"", "\"\xef\xbf\xbd\""},
    {"\"\xc0\xaf\"", "\"\xef\xbf\xbd\""},
    {"\"\xed\xa0\x80\"", "\"\xef\xbf\xbd\""},
    {"\"\xf4\x90\x80\x80\"", "\"\xef\xbf\xbd\""},
    {"\"a\xff\xc3"
     "b\"",
     "\"a\xef\xbf\xbd\xef\xbf\xbd"
     "b\""},
};

// Each value is put where a response's result goes; a record must come exactly when nlohmann's
// parser accepts the whole text.
TEST(RecordsFromMessage, TakeWhatIsJsonAndNothingElse) {
    for (const char* v : values) {
        std::string text = std::string(R"({"jsonrpc":"2.0","id":1,"result":)") + v + "}";
        bool is_json = json::accept(text);
        auto recs = records_from_message(text, server_to_client, "stdio", tags, 1);
        ASSERT_EQ(recs.size(), is_json ? 1u : 0u) << text;
        if (is_json) {
            // Compared as parsed values, because result_json has its whitespace taken out and so
            // differs in text from the spaced value.
            EXPECT_EQ(json::parse(recs[0]["result_json"].get<std::string>()), json::parse(v)) << text;
        }
    }
}

TEST(RecordsFromMessage, RepairJsonThatFailsOnlyByItsCharactersAndSaySo) {
    for (auto [v, repaired] : repairable) {
        std::string text = std::string(R"({"jsonrpc":"2.0","id":1,"result":)") + v + "}";
        auto recs = records_from_message(text, server_to_client, "stdio", tags, 1);
        ASSERT_EQ(recs.size(), 1u) << text;
        // A null expectation means the text was valid all along, so the record must not carry
        // repaired_key.
        if (!repaired) {
            EXPECT_FALSE(recs[0].contains(repaired_key)) << text;
            continue;
        }
        EXPECT_EQ(recs[0][repaired_key], true) << text;
        EXPECT_EQ(recs[0]["result_json"], repaired) << text;
        // The raw text is the repaired one too.
        EXPECT_EQ(recs[0][raw_key], std::string(R"({"jsonrpc":"2.0","id":1,"result":)") + repaired + "}") << text;
        std::vector<std::string> encoded;
        // The encoder must repair in the same way and write the same record.
        ASSERT_EQ(RecordEncoder(tags, "stdio").encode(text, server_to_client, 1, encoded), 1u);
        EXPECT_EQ(json::parse(encoded[0]), recs[0]) << text;
    }
}

TEST(RecordsFromMessage, CutAPayloadOverTheLimitOnACharacterBoundaryAndSaySo) {
    // Two-byte characters, so that the limit falls inside one.
    std::string big = "{\"t\":\"aaa";
    // The prefix {"t":"aaa is 9 bytes, so each é starts at an odd offset. The limit, an even
    // offset, then falls on a continuation byte, and the cut backs off one byte, to
    // record_payload_limit - 1.
    for (std::size_t i = 0; i < record_payload_limit / 2 + 8; ++i) big += "\xc3\xa9";
    big += "\"}";
    std::string text = R"({"jsonrpc":"2.0","id":1,"method":"m","params":)" + big + "}";
    auto recs = records_from_message(text, client_to_server, "stdio", tags, 1);
    ASSERT_EQ(recs.size(), 1u);
    std::string params = recs[0]["params_json"];
    EXPECT_LE(params.size(), record_payload_limit);
    EXPECT_GE(params.size(), record_payload_limit - 1);
    EXPECT_EQ(params, big.substr(0, params.size()));
    // truncated_key carries the whole message's size, not the payload's.
    EXPECT_EQ(recs[0][truncated_key], text.size());
    // The message's own text has room for its envelope beyond the payload's
    // limit: this one is whole.
    EXPECT_EQ(recs[0][raw_key], text);
    std::vector<std::string> encoded;
    ASSERT_EQ(RecordEncoder(tags, "stdio").encode(text, client_to_server, 1, encoded), 1u);
    EXPECT_EQ(json::parse(encoded[0]), recs[0]);  // throws on text that is not UTF-8

    // At the limit, whole and unmarked.
    std::string whole = "{\"t\":\"" + std::string(record_payload_limit - 8, 'a') + "\"}";
    ASSERT_EQ(whole.size(), record_payload_limit);
    recs =
        records_from_message(R"({"jsonrpc":"2.0","id":1,"result":)" + whole + "}", server_to_client, "stdio", tags, 1);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["result_json"], whole);
    EXPECT_FALSE(recs[0].contains(truncated_key));
    EXPECT_EQ(recs[0][raw_key], R"({"jsonrpc":"2.0","id":1,"result":)" + whole + "}");

    // A whole payload beside a member too large for the raw text: the raw
    // text is cut, and the record says so.
    // Two-byte characters again, so that the cut falls inside one.
    std::string padded = R"({"jsonrpc":"2.0","method":"m","pad":"ab)";
    for (std::size_t i = 0; i < record_raw_limit / 2 + 8; ++i) padded += "\xc3\xa9";
    padded += "\"}";
    recs = records_from_message(padded, client_to_server, "stdio", tags, 1);
    ASSERT_EQ(recs.size(), 1u);
    // The raw cut alone marks the record, with the message's whole size.
    EXPECT_EQ(recs[0][truncated_key], padded.size());
    EXPECT_EQ(recs[0]["method"], "m");
    std::string raw = recs[0][raw_key];
    EXPECT_LE(raw.size(), record_raw_limit);
    EXPECT_GE(raw.size(), record_raw_limit - 1);
    EXPECT_EQ(raw, padded.substr(0, raw.size()));
    encoded.clear();
    ASSERT_EQ(RecordEncoder(tags, "stdio").encode(padded, client_to_server, 1, encoded), 1u);
    EXPECT_EQ(json::parse(encoded[0]), recs[0]);
}

// The first bytes of a message too large to keep, cut anywhere: the record
// of the message they stop in carries what there is of its payload, the id
// and method it was given wherever they stood, and the whole size.
// The proxy's own answer pairs with each request it stands for: an error
// response for the request's id as it was written, marked as Corvid's.
TEST(ProxyAnswerRecords, AnErrorResponseForEachRequestWithAnIdMarkedAsCorvids) {
    // ids lists, in order, the msg_id of each record expected; an empty list means no record.
    struct Case {
        std::string name;
        std::string request;
        std::set<std::string> answered;
        std::vector<std::string> ids;  // the records' msg_id, in order
    };
    // A notification, a null id, a response from the client, and non-JSON text give no answer
    // records. In the batch, id 1 is in `answered`, so only id 2 is answered.
    const std::vector<Case> cases = {
        {"a number id", R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{}})", {}, {"7"}},
        {"a string id", R"({"jsonrpc":"2.0","id":"a\"b","method":"x"})", {}, {"a\"b"}},
        {"a notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {}, {}},
        {"a null id", R"({"jsonrpc":"2.0","id":null,"method":"x"})", {}, {}},
        {"a batch, one answered already",
         R"([{"jsonrpc":"2.0","id":1,"method":"a"},{"jsonrpc":"2.0","method":"n"},{"jsonrpc":"2.0","id":2,"method":"b"}])",
         {"1"},
         {"2"}},
        {"a response the client sent", R"({"jsonrpc":"2.0","id":3,"result":{}})", {}, {}},
        {"not JSON", "hello", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The 504 status comes back in the error's data as http_status.
        const ProxyAnswer answer{504, "corvid-sidecar: the upstream did not answer"};
        auto got = proxy_answer_records(c.request, answer, tags, 3.5, c.answered);
        ASSERT_EQ(got.size(), c.ids.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            const json& r = got[i];
            EXPECT_EQ(r["msg_id"], c.ids[i]);
            EXPECT_EQ(r["direction"], server_to_client);
            EXPECT_EQ(r["transport"], "http");
            EXPECT_EQ(r["session_id"], "s-1");
            EXPECT_EQ(r["ts"], 3.5);
            EXPECT_EQ(r[made_by_corvid_key], true);
            EXPECT_EQ(r["result_json"], nullptr);
            const json error = json::parse(r["error_json"].get<std::string>());
            EXPECT_EQ(error["code"], proxy_answer_code);
            EXPECT_EQ(error["message"], answer.message);
            EXPECT_EQ(error["data"], (json{{"made_by", "corvid-sidecar"}, {"http_status", 504}}));
            // Its own text is a JSON-RPC response to the request's id as written.
            const json raw = json::parse(r[raw_key].get<std::string>());
            const json request = json::parse(c.request);
            // For the batch, the last element is compared because the one record left is for id 2,
            // the batch's last request. This check relies on each case giving at most that one
            // record.
            const json& asked = request.is_array() ? request[request.size() - 1] : request;
            EXPECT_EQ(raw["id"], asked["id"]);
        }
    }
}

// Data that is no JSON at all is kept as the text it is, cut as a payload is.
TEST(TextRecord, KeepsTheTextWholeOrCutAtThePayloadLimitOnACharacter) {
    // "not json " is 9 bytes and \xff is 1, so whole_size 10 is the text's own size and no
    // truncated_key is written; the \xff is replaced by U+FFFD.
    auto r = text_record("not json \xff", 10, "sse", tags, 2.0);
    EXPECT_EQ(r[text_key], "not json \xef\xbf\xbd");
    EXPECT_EQ(r["direction"], server_to_client);
    EXPECT_EQ(r["transport"], "sse");
    EXPECT_EQ(r["method"], nullptr);
    EXPECT_EQ(r["msg_id"], nullptr);
    EXPECT_FALSE(r.contains(truncated_key));

    // The é takes bytes limit-1 and limit, so a cut at the limit would split it; the text keeps
    // record_payload_limit - 1 bytes.
    std::string big(record_payload_limit - 1, 'x');
    big += "\xc3\xa9tail";  // a character across the limit
    auto cut = text_record(big, big.size(), "sse", tags, 2.0);
    EXPECT_EQ(cut[text_key].get_ref<const std::string&>().size(), record_payload_limit - 1);
    EXPECT_EQ(cut[truncated_key], big.size());
    // A relay that kept only the first bytes says how long the data was.
    auto kept = text_record("abc", 1000, "sse", tags, 2.0);
    EXPECT_EQ(kept[truncated_key], 1000);
}

TEST(RecordsFromCut, RecordWhatTheFirstBytesHoldWhereverTheyStop) {
    struct Case {
        const char* what;
        std::string head;
        std::string members;
        const char* id;      // nullptr: none
        const char* method;  // nullptr: none
        const char* payload;
    };
    // The id and method come from `members` when the head holds none of its own, as in the first
    // case. The payload is compacted, so "after a colon" records {"code": without its space. A
    // head cut before a payload value, inside the id, or after broken JSON gives no record.
    const std::vector<Case> cases = {
        {"inside a string", R"({"result":{"content":[{"type":"text","text":"abc)", R"({"id":"x-9"})", "x-9", nullptr,
         R"({"content":[{"type":"text","text":"abc)"},
        {"after a backslash", R"({"jsonrpc":"2.0","id":3,"result":"a\)", "{}", "3", nullptr, R"("a\)"},
        {"inside a \\u escape", R"({"jsonrpc":"2.0","id":3,"result":"a\u00)", "{}", "3", nullptr, R"("a\u00)"},
        {"between surrogates", R"({"jsonrpc":"2.0","id":3,"result":"\ud83d\)", "{}", "3", nullptr, R"("\ud83d\)"},
        {"inside a number", R"({"jsonrpc":"2.0","id":3,"result":[1.5e)", "{}", "3", nullptr, "[1.5e"},
        {"inside a word", R"({"jsonrpc":"2.0","id":3,"result":[tru)", "{}", "3", nullptr, "[tru"},
        {"inside a nested key", R"({"jsonrpc":"2.0","id":3,"result":{"a":1, "b)", "{}", "3", nullptr, R"({"a":1,"b)"},
        {"after a colon", R"({"jsonrpc":"2.0","id":3,"error":{"code": )", "{}", "3", nullptr, R"({"code":)"},
        {"a request's params", R"({"params":{"x":"yy)", R"({"id":5,"method":"sampling/createMessage"})", "5",
         "sampling/createMessage", R"({"x":"yy)"},
        {"in two-byte characters", "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":\"\xc3\xa9\xc3", "{}", "3", nullptr,
         "\"\xc3\xa9"},
        {"before the payload's value", R"({"jsonrpc":"2.0","id":3,"result")", "{}", nullptr, nullptr, nullptr},
        {"inside the id", R"({"jsonrpc":"2.0","id":"ab)", "{}", nullptr, nullptr, nullptr},
        {"not JSON", "hello there", R"({"id":1})", nullptr, nullptr, nullptr},
        {"broken before the cut", R"({"jsonrpc":"2.0","id":3,"result":[1,,2)", "{}", nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The whole size, 1 << 30, is far larger than any head, so every record made here must
        // carry it.
        auto recs = records_from_cut({c.head, 1u << 30, c.members}, server_to_client, "sse", tags, 1);
        if (!c.payload) {
            EXPECT_TRUE(recs.empty()) << json(recs).dump();
            continue;
        }
        ASSERT_EQ(recs.size(), 1u);
        const json& r = recs[0];
        EXPECT_EQ(r[truncated_key], 1u << 30);
        EXPECT_EQ(r["msg_id"], c.id ? json(c.id) : json(nullptr));
        EXPECT_EQ(r["method"], c.method ? json(c.method) : json(nullptr));
        // The key to check is chosen from the case: params_json for a request, else error_json
        // when it is set, else result_json.
        EXPECT_EQ(r[c.method ? "params_json" : r["error_json"].is_null() ? "result_json" : "error_json"], c.payload);
        // The message's own text: the head, up to its last whole character.
        const std::string raw = r[raw_key];
        EXPECT_EQ(raw, c.head.substr(0, raw.size()));
        // The raw text may fall one byte short of the head, as it does when the head ends inside a
        // two-byte character ("\xc3").
        EXPECT_GE(raw.size() + 1, c.head.size());
        // A cut payload must never leave text that fails to dump and parse again.
        EXPECT_NO_THROW(json::parse(r.dump()));
    }

    // In a batch, the messages before the cut are whole.
    auto batch = records_from_cut({R"([{"jsonrpc":"2.0","id":1,"result":1},{"jsonrpc":"2.0","id":2,"result":"ab)", 999},
                                  server_to_client, "sse", tags, 1);
    ASSERT_EQ(batch.size(), 2u);
    // The first message ends before the cut, so it is recorded whole and unmarked.
    EXPECT_FALSE(batch[0].contains(truncated_key));
    EXPECT_EQ(batch[0]["result_json"], "1");
    EXPECT_EQ(batch[1][truncated_key], 999);
    EXPECT_EQ(batch[1]["result_json"], "\"ab");
    EXPECT_EQ(batch[1][raw_key], R"({"jsonrpc":"2.0","id":2,"result":"ab)");

    // A head as large as a record's own text: its payload is cut at the limit.
    std::string head = R"({"jsonrpc":"2.0","id":1,"result":")" + std::string(record_raw_limit, 'a');
    head.resize(record_raw_limit);
    auto large = records_from_cut({head, 3u << 30}, server_to_client, "sse", tags, 1);
    ASSERT_EQ(large.size(), 1u);
    EXPECT_EQ(large[0]["result_json"].get<std::string>().size(), record_payload_limit);
    EXPECT_EQ(large[0][raw_key], head);
    EXPECT_EQ(large[0][truncated_key], 3u << 30);
}

TEST(EnvelopeWatch, FindsTheTopLevelIdAndMethodWhereverTheyStandAndNothingInsideValues) {
    struct Case {
        const char* what;
        std::string text;
        const char* members;
    };
    // Ids and methods inside values, or inside escaped strings, are not taken; of two ids, the
    // last counts. An id of 2000 characters, or a batch, gives {}, and an object never closed
    // still gives its id.
    const std::vector<Case> cases = {
        {"after a large result", R"({"result":{"id":0,"text":"\"id\":5, \\"},"jsonrpc":"2.0","id" : 12 })",
         R"({"id":12})"},
        {"a request", R"({"method":"tools/call","params":{"method":"no","id":[1,{"id":2}]},"id":"a\"b"})",
         R"({"id":"a\"b","method":"tools/call"})"},
        {"the last of two", R"({"id":1,"id":2,"result":null})", R"({"id":2})"},
        {"an id too long to keep", R"({"id":")" + std::string(2000, 'x') + R"(","result":1})", "{}"},
        {"a batch", R"([{"id":1,"result":1}])", "{}"},
        {"an object never closed", R"({"id":7,"result":"abc)", R"({"id":7})"},
    };
    for (const auto& c : cases) {
        // Each text is fed whole, one byte at a time and five at a time, so a token split across
        // chunks must still be found.
        for (std::size_t piece : {c.text.size(), std::size_t{1}, std::size_t{5}}) {
            SCOPED_TRACE(fmt::format("{}, in pieces of {}", c.what, piece));
            records::EnvelopeWatch watch;
            for (std::size_t at = 0; at < c.text.size(); at += piece)
                watch.feed(std::string_view(c.text).substr(at, piece));
            EXPECT_EQ(watch.members(), c.members);
        }
    }
}

// The encoder writes, as text, the very records records_from_message makes.
TEST(RecordEncoder, WritesTheRecordsRecordsFromMessageMakes) {
    // A quote, a backslash, a two-byte character and an empty server name in the tags test how the
    // encoder escapes them and writes null.
    const CaptureTags odd_tags{"s-\"1\"", "", "cl\\ient \xc3\xa9"};
    std::vector<std::string> texts = {
        R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo","arguments":{"m":"hi \"there\""}}})",
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
        R"({"jsonrpc":"2.0","id":"a\"1\\","error":{"code":-32601,"message":"no"}})",
        R"({"jsonrpc":"2.0","id":null,"result":null})",
        R"({"jsonrpc":"2.0","id":1.5,"result":{"x":"\u00e9\/"}})",
        R"({"jsonrpc":"2.0","id":[1],"method":"m","result":{}})",          // a request: no result_json
        R"({"jsonrpc":"2.0","id":2,"method":7,"result":{"r":1}})",         // a method that is no text
        R"({"jsonrpc":"2.0","id":3,"method":"first","method":"second"})",  // the last one counts
        R"({"jsonrpc":"2.0","id":4,"\u006dethod":"escaped key","par\u0061ms":[1]})",
        R"({"jsonrpc":"2.0","id":5,"method":"tools\/call \u00e9"})",
        "\xef\xbb\xbf{\"jsonrpc\":\"2.0\",\"id\":6,\"method\":\"after a byte-order mark\"}",
        " {\n \"jsonrpc\": \"2.0\",\n \"id\": 8,\n \"method\": \"spaced\",\n \"params\": { \"a b\": [ 1, \" c \" ] "
        "}\n} ",
        R"([{"jsonrpc":"2.0","id":1,"result":{}},{"nope":1},3,{"jsonrpc":"2.0","method":"x"}])",
        R"({"jsonrpc":"2.0","id":9,"result":{},"error":{"code":1}})",
        "[]",
        "{}",
        "not json",
        R"({"jsonrpc":"2.0","id":1,"method":"cut")",
    };
    RecordEncoder encoder(odd_tags, "stdio");
    for (const auto& text : texts) {
        // The large timestamp checks that the encoder's number text round-trips; 1.0 checks that
        // ts is still written as a float.
        for (double ts : {12.5, 1.0, 1765812345.123456}) {
            auto want = records_from_message(text, client_to_server, "stdio", odd_tags, ts);
            std::vector<std::string> got;
            ASSERT_EQ(encoder.encode(text, client_to_server, ts, got), want.size()) << text;
            ASSERT_EQ(got.size(), want.size()) << text;
            for (size_t i = 0; i < got.size(); ++i) {
                json parsed = json::parse(got[i]);  // throws on a text that is not JSON
                EXPECT_EQ(parsed, want[i]) << text << "\n" << got[i];
                // ts must parse as a float even for 1.0, or the encoder's record would differ in
                // type from the document's.
                EXPECT_TRUE(parsed["ts"].is_number_float()) << got[i];
            }
        }
    }
    // What the members say, for a few of them.
    auto recs = records_from_message(texts[8], client_to_server, "stdio", tags, 1);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["method"], "escaped key");
    EXPECT_EQ(recs[0]["params_json"], "[1]");
    recs = records_from_message(texts[9], client_to_server, "stdio", tags, 1);
    EXPECT_EQ(recs[0]["method"], "tools/call \xc3\xa9");
    recs = records_from_message(texts[11], client_to_server, "stdio", tags, 1);
    EXPECT_EQ(recs[0]["params_json"], R"({"a b":[1," c "]})");
    recs = records_from_message(texts[4], server_to_client, "stdio", tags, 1);
    EXPECT_EQ(recs[0]["msg_id"], "1.5");
    // result_json keeps the escapes as the message wrote them; only the id is turned into text.
    EXPECT_EQ(recs[0]["result_json"], R"({"x":"\u00e9\/"})");  // the message's own text
}

// A message of any depth is recorded from its text, never walked: its
// members' own text, and the message's, go into the record as strings, so
// the record itself is one flat object.
TEST(RecordsFromMessage, MessagesOfAnyDepthAreRecordedAsTheirText) {
    RecordEncoder encoder(tags, "stdio");
    for (const auto& c : corvid::testing::deep_message_cases()) {
        SCOPED_TRACE(c.name);
        auto recs = records_from_message(c.text, client_to_server, "stdio", tags, 1);
        ASSERT_EQ(recs.size(), 1u);
        const json& r = recs[0];
        EXPECT_EQ(r["msg_id"], "1");
        // The raw text equals the input, so the nest was never walked.
        EXPECT_TRUE(r[raw_key] == c.text);
        EXPECT_FALSE(r.contains(truncated_key));
        // The member the nest stands in, with the text it has in the message.
        for (const char* member : {"params", "result", "error"}) {
            const std::string key = std::string(member) + "_json";
            const std::string head = fmt::format("\"{}\":", member);
            const std::size_t at = c.text.find(head);
            if (at == std::string::npos) {
                EXPECT_TRUE(r[key].is_null()) << key;
                continue;
            }
            const std::size_t from = at + head.size();
            // The expected text runs from after "member": to the last byte but one, which assumes
            // the member is the message's last and the text ends with its closing brace.
            EXPECT_TRUE(r[key] == c.text.substr(from, c.text.size() - from - 1)) << key;
        }
        std::vector<std::string> texts;
        ASSERT_EQ(encoder.encode(c.text, client_to_server, 1, texts), 1u);
        // The record's text must stay within one level of nesting, since all member text is
        // carried as strings.
        EXPECT_FALSE(corvid::json::nested_too_deep(texts[0], 1));
        EXPECT_TRUE(json::parse(texts[0]) == r);
    }
}

TEST(LineSplitter, JoinsChunksCutsLinesAndHandsOverlongOnesOver) {
    // Lines over 8 bytes go to the long callback, which keeps only their first 4 bytes.
    LineSplitter split(8, 4);
    std::vector<std::string> lines;
    auto keep = [&](std::string_view l) { lines.emplace_back(l); };
    auto keep_long = [&](LongLine& l) { lines.push_back(fmt::format("long {} {}", l.size(), l.unfinished())); };
    split.feed("ab", keep, keep_long);
    // "ab" and "c\r" join into "abc" with the "\r" dropped; the blank line is passed as an empty
    // line; "f" waits for more.
    split.feed("c\r\nde\n\nf", keep, keep_long);
    // "f" plus ten digits makes 11 bytes, over 8, so the line goes to the long callback, whose
    // report gives its size and unfinished().
    split.feed("0123456789\nok\n", keep, keep_long);  // "f0123456789" is too long
    split.feed("{\"a\":\"", keep, keep_long);
    // {"a":" is 6 bytes and the digits are 10, so the long line is 16 bytes.
    split.feed("0123456789\n", keep, keep_long);  // an object cut short
    EXPECT_EQ(lines, (std::vector<std::string>{"abc", "de", "", "long 11 false", "ok", "long 16 true"}));
    split.feed("last\r", keep, keep_long);
    split.finish(keep, keep_long);  // the end of the stream: the last line has no newline
    // The first finish passes "last" without its "\r"; the second finds nothing left and passes
    // nothing.
    split.finish(keep, keep_long);
    split.feed("[\"0123456789", keep, keep_long);
    // A 12-byte line without a newline reaches the long callback at finish.
    split.finish(keep, keep_long);
    EXPECT_EQ(lines, (std::vector<std::string>{"abc", "de", "", "long 11 false", "ok", "long 16 true", "last",
                                               "long 12 true"}));
}

// Lines over the splitter's bound (64 KiB here), of which 256 KiB are kept:
// a message that goes past them is recorded cut there, marked with the
// line's whole size; one kept whole is recorded whole; what is no JSON-RPC
// message gives no record.
TEST(LongLine, RecordsEachMessageCutWhereTheKeptBytesEndOrWhole) {
    // The 512 KiB value passes both the 64 KiB bound and the 256 KiB kept, so every large line
    // here is long and cut.
    constexpr std::size_t bound = 64u << 10, kept = 256u << 10;
    const std::string big(512u << 10, 'x');
    struct Want {
        std::string id;
        const char* member;  // params_json or result_json
        std::string text;    // empty: null; else whole, or the start that was kept
        bool cut = false;
        bool repaired = false;
    };
    struct Case {
        std::string name;
        std::string line;
        std::vector<Want> want;
        bool too_intricate = false;
    };
    // Expected payload of a cut message: from where the member's value starts to the end of the
    // kept bytes, that is, kept - p bytes.
    auto from = [&](const std::string& line, std::string_view at) {
        auto p = line.find(at);
        return line.substr(p, kept - p);
    };
    std::vector<Case> cases;
    {
        std::string line = R"({"jsonrpc":"2.0","id":1,"method":"echo","params":{"text":")" + big + R"("}})";
        cases.push_back({"a request with large params", line, {{"1", "params_json", from(line, R"({"text")"), true}}});
    }
    {
        std::string line = R"({"result":{"content":[{"text":")" + big + R"("}]},"jsonrpc":"2.0","id":"a"})";
        cases.push_back({"an answer with its id after its result",
                         line,
                         {{"a", "result_json", from(line, R"({"content")"), true}}});
    }
    {
        std::string line =
            R"({ "jsonrpc" : "2.0" , "id" : 3 , "method" : "m" , "params" : { "a" : [ 1 , 2 ] , "t" : ")" + big +
            "\" } }";
        // The payload is compacted, so the expectation is its compact prefix followed by the x's
        // that lie before the kept bytes end: kept - x of them.
        const auto x = line.find("xxx");
        cases.push_back({"whitespace between tokens",
                         line,
                         {{"3", "params_json", R"({"a":[1,2],"t":")" + big.substr(0, kept - x), true}}});
    }
    {
        std::string line = R"([{"jsonrpc":"2.0","id":1,"method":"a","params":{"t":")" + std::string(100u << 10, 'y') +
                           R"("}},{"jsonrpc":"2.0","id":2,"method":"b","params":{"t":")" + big +
                           R"("}},{"jsonrpc":"2.0","id":3,"method":"c","params":{"t":"z"}}])";
        // The first message (100 KiB) ends within the kept bytes and is whole; the second crosses
        // their end and is cut; the third, past them, is still expected whole and unmarked.
        cases.push_back({"a batch",
                         line,
                         {{"1", "params_json", R"({"t":")" + std::string(100u << 10, 'y') + "\"}"},
                          {"2", "params_json", from(line, R"({"t":"xx)"), true},
                          {"3", "params_json", R"({"t":"z"})"}}});
    }
    {
        std::string line = R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"t":"a)"
                           "\xff" +
                           big + R"("}})";
        std::string text = from(line, R"({"t")");
        // The \xff becomes three bytes, so the raw text may run two bytes past kept.
        text.replace(text.find('\xff'), 1, "\xEF\xBF\xBD");
        cases.push_back({"bytes that are not UTF-8", line, {{"1", "params_json", text, true, true}}});
    }
    // The last params is small and recorded whole, yet the record is still marked, because the
    // message went past the kept bytes.
    cases.push_back({"a member given twice, the last one small",
                     R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"t":")" + big + R"("},"params":{"t":"s"}})",
                     {{"1", "params_json", R"({"t":"s"})", true}}});
    cases.push_back({"no JSON", big, {}});
    cases.push_back({"a control character in a string",
                     R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"t":")" + big + "\x01\"}}",
                     {}});
    cases.push_back(
        {"brackets that do not match", R"({"jsonrpc":"2.0","id":1,"method":"m","params":[")" + big + "\"}}", {}});
    cases.push_back(
        {"a comma missing between members", R"({"jsonrpc":"2.0","id":1 "method":"m","params":")" + big + "\"}", {}});
    cases.push_back({"no JSON-RPC message", R"({"t":")" + big + "\"}", {}});
    {
        std::string line = R"({"jsonrpc":"2.0","id":1,"method":"m")";
        for (int i = 0; line.size() < (5u << 20); ++i) line += fmt::format(R"(,"k{}":{})", i, i);
        // Many small members push the envelope past 4 MiB; the line must be reported too_intricate
        // and give no record.
        cases.push_back({"more than 4 MiB outside its large values", line + "}", {}, true});
    }
    cases.push_back({"brackets open more than 4 MiB deep",
                     R"({"jsonrpc":"2.0","id":1,"method":"m","params":)" + std::string(5u << 20, '[') +
                         std::string(5u << 20, ']') + "}",
                     {},
                     true});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LineSplitter split(bound, kept);
        int lines = 0;
        // The first 100000 bytes are over the bound but hold no newline, so neither callback may
        // fire until the rest arrives with its "\n".
        split.feed(
            c.line.substr(0, 100000), [&](std::string_view) { ADD_FAILURE() << "passed as a short line"; },
            [](LongLine&) { ADD_FAILURE() << "handed over before its end"; });
        split.feed(
            c.line.substr(100000) + "\n", [&](std::string_view) { ADD_FAILURE() << "passed as a short line"; },
            [&](LongLine& line) {
                ++lines;
                EXPECT_EQ(line.size(), c.line.size());
                auto got = records_from_long_line(line, client_to_server, "stdio", tags, 2);
                EXPECT_EQ(line.too_intricate(), c.too_intricate);
                ASSERT_EQ(got.size(), c.want.size());
                for (std::size_t i = 0; i < got.size(); ++i) {
                    const json& r = got[i];
                    const Want& w = c.want[i];
                    EXPECT_EQ(r["msg_id"], w.id) << i;
                    const std::string text = r[w.member].is_string() ? r[w.member].get<std::string>() : "";
                    EXPECT_EQ(text.size(), w.text.size()) << i;
                    EXPECT_TRUE(text == w.text) << i << ": " << text.substr(0, 60);
                    if (w.cut) {
                        // A cut record carries the line's whole size.
                        EXPECT_EQ(r.value(truncated_key, 0u), c.line.size()) << i;
                        // A replaced byte takes three.
                        EXPECT_LE(r[raw_key].get<std::string>().size(), kept + (w.repaired ? 2 : 0)) << i;
                    } else {
                        EXPECT_FALSE(r.contains(truncated_key)) << i;
                    }
                    EXPECT_EQ(r.value(repaired_key, false), w.repaired) << i;
                }
                // The record texts are the same records.
                std::vector<std::string> texts;
                ASSERT_EQ(RecordEncoder(tags, "stdio").encode_long(line, client_to_server, 2, texts), got.size());
                for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_TRUE(json::parse(texts[i]) == got[i]) << i;
            });
        EXPECT_EQ(lines, 1);
    }
}

TEST(NewSessionId, IsARandomVersion4Uuid) {
    auto a = new_session_id();
    ASSERT_EQ(a.size(), 36u);
    // A version 4 UUID in 8-4-4-4-12 form has its version digit at index 14, the first character
    // of the third group.
    EXPECT_EQ(a[14], '4');
    EXPECT_NE(a, new_session_id());
}

}  // namespace
}  // namespace corvid::sidecar
