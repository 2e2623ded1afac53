/*
 * Tests the conformance check by feeding built sessions, one record per message, into a
 * ConformanceCheck and comparing its report. handshake gives the well-behaved opening of three
 * records, check numbers records from 1 with rising timestamps, and codes lists the findings'
 * codes. A table test expects each broken session to give exactly one finding, of the right code,
 * severity and record; other tests cover a passing session, records without raw text or cut short,
 * separate sessions with the finding limit, and an empty check.
 */
#include "conformance/conformance.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvid::sidecar {
namespace {

using json = nlohmann::json;

// These must match exactly the direction strings add compares, or the records are not followed
// within their session.
constexpr const char* c2s = "client->server";
constexpr const char* s2c = "server->client";

struct Sent {
    const char* direction;
    std::string raw;
};

// The opening every well-behaved session has.
std::vector<Sent> handshake(const char* offered = "2025-06-18", const char* answered = "2025-06-18") {
    // The client's initialize with id 1, the server's answer and notifications/initialized:
    // records 1 to 3, after which the phase is ready and messages added to it start at record 4.
    return {
        {c2s,
         fmt::format(
             R"({{"jsonrpc":"2.0","id":1,"method":"initialize","params":{{"protocolVersion":"{}","capabilities":{{}},"clientInfo":{{"name":"t","version":"1"}}}}}})",
             offered)},
        {s2c,
         fmt::format(
             R"({{"jsonrpc":"2.0","id":1,"result":{{"protocolVersion":"{}","capabilities":{{"tools":{{}}}},"serverInfo":{{"name":"s","version":"2"}}}}}})",
             answered)},
        {c2s, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"},
    };
}

// Joins two message lists, keeping their order.
std::vector<Sent> operator+(std::vector<Sent> a, const std::vector<Sent>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Answers list_tools's id 2 with one tool, "echo", with an object input schema.
const std::string tool_list =
    R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"echo","inputSchema":{"type":"object"}}]}})";
const Sent list_tools{c2s, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"};
// ping is allowed in any phase, so it adds no life cycle finding.
const Sent ping3{c2s, R"({"jsonrpc":"2.0","id":3,"method":"ping"})"};

// Record ids start at 1, so a case's expected trace is its message's 1-based position; timestamps
// 1000 + id keep time order equal to record order.
json check(const std::vector<Sent>& session, const std::string& sid = "s") {
    ConformanceCheck c;
    std::int64_t id = 0;
    for (const auto& m : session) {
        ++id;
        CheckedMessage cm;
        cm.trace_id = id;
        cm.ts = 1000.0 + static_cast<double>(id);
        cm.session_id = sid;
        cm.direction = m.direction;
        cm.raw = m.raw;
        c.add(cm);
    }
    return c.report();
}

// Findings come in time order, so so do the codes.
std::vector<std::string> codes(const json& report) {
    std::vector<std::string> out;
    for (const auto& f : report["findings"]) out.push_back(f["code"]);
    return out;
}

// Each session adds one fault to otherwise well-behaved traffic and must give exactly that
// finding: the id 1.5 request pairs with the string id "1.5" (both keyed "1.5"), an unparsed or
// idless message is not followed, and a duplicate id's second request at record 6 is answered by
// the last message.
TEST(Conformance, EachRuleFindsItsOwnFaultAndNothingElse) {
    struct Case {
        const char* code;
        const char* severity;
        std::vector<Sent> session;
        std::int64_t trace;  // the record named
    };
    const auto h = handshake();
    const std::vector<Case> cases = {
        {"jsonrpc-version", "error", h + std::vector<Sent>{{c2s, R"({"jsonrpc":"1.0","method":"notifications/x"})"}},
         4},
        {"jsonrpc-version", "error", h + std::vector<Sent>{{c2s, R"({"method":"notifications/x"})"}}, 4},
        {"envelope", "error", h + std::vector<Sent>{{s2c, "42"}}, 4},
        {"envelope", "error", h + std::vector<Sent>{{s2c, R"({"jsonrpc":"2.0","id":5})"}}, 4},
        {"envelope", "error", h + std::vector<Sent>{{s2c, R"({"jsonrpc":"2.0","id":5,"res)"}}, 4},
        {"id-type", "error", h + std::vector<Sent>{{s2c, R"({"jsonrpc":"2.0","id":null,"result":{}})"}}, 4},
        {"id-type", "error",
         h + std::vector<Sent>{{c2s, R"({"jsonrpc":"2.0","id":1.5,"method":"notifications/x"})"},
                               {s2c, R"({"jsonrpc":"2.0","id":"1.5","result":{}})"}},
         4},
        {"id-type", "error", h + std::vector<Sent>{{s2c, R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"m"}})"}},
         4},
        {"method-type", "error", h + std::vector<Sent>{{c2s, R"({"jsonrpc":"2.0","method":5})"}}, 4},
        {"params-type", "error",
         h + std::vector<Sent>{{c2s, R"({"jsonrpc":"2.0","method":"notifications/x","params":"a"})"}}, 4},
        {"result-and-error", "error",
         h + std::vector<Sent>{ping3,
                               {s2c, R"({"jsonrpc":"2.0","id":3,"result":{},"error":{"code":-32603,"message":"x"}})"}},
         5},
        {"error-object", "error",
         h + std::vector<Sent>{ping3, {s2c, R"({"jsonrpc":"2.0","id":3,"error":{"code":"x","message":"m"}})"}}, 5},
        {"error-object", "error", h + std::vector<Sent>{ping3, {s2c, R"({"jsonrpc":"2.0","id":3,"error":{"code":1}})"}},
         5},
        {"error-object", "error", h + std::vector<Sent>{ping3, {s2c, R"({"jsonrpc":"2.0","id":3,"error":"no"})"}}, 5},
        {"reserved-error-code", "warning",
         h + std::vector<Sent>{ping3, {s2c, R"({"jsonrpc":"2.0","id":3,"error":{"code":-32500,"message":"m"}})"}}, 5},
        {"duplicate-request-id", "error",
         h + std::vector<Sent>{ping3,
                               {s2c, R"({"jsonrpc":"2.0","id":3,"result":{}})"},
                               ping3,
                               {s2c, R"({"jsonrpc":"2.0","id":3,"result":{}})"}},
         6},
        {"unknown-response", "error", h + std::vector<Sent>{{s2c, R"({"jsonrpc":"2.0","id":77,"result":{}})"}}, 4},
        {"unanswered-request", "warning", h + std::vector<Sent>{ping3}, 4},
        {"initialize-first", "error", {list_tools, {s2c, tool_list}}, 1},
        {"initialized-missing", "error", {h[0], h[1], list_tools, {s2c, tool_list}}, 3},
        {"request-before-init", "warning", {h[0], list_tools, h[1], h[2], {s2c, tool_list}}, 2},
        {"initialize-result",
         "error",
         {h[0], {s2c, R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{}}})"}, h[2]},
         2},
        {"initialize-result",
         "error",
         {h[0],
          {s2c,
           R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":[],"serverInfo":{"name":"s","version":"1"}}})"},
          h[2]},
         2},
        {"protocol-version", "warning", handshake("2099-01-01", "2025-06-18"), 1},
        {"protocol-version", "warning", handshake("2025-06-18", "1.0"), 2},
        {"unknown-tool", "warning",
         h +
             std::vector<Sent>{
                 list_tools,
                 {s2c, tool_list},
                 {c2s, R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"nope","arguments":{}}})"},
                 {s2c, R"({"jsonrpc":"2.0","id":3,"result":{"content":[],"isError":true}})"}},
         6},
        {"tool-schema", "error",
         h +
             std::vector<Sent>{
                 list_tools,
                 {s2c,
                  R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"echo","inputSchema":{"type":"string"}}]}})"}},
         5},
        {"tool-schema", "error",
         h + std::vector<Sent>{list_tools,
                               {s2c,
                                R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"inputSchema":{"type":"object"}}]}})"}},
         5},
        {"tool-result", "error",
         h + std::vector<Sent>{list_tools,
                               {s2c, tool_list},
                               {c2s, R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo"}})"},
                               {s2c, R"({"jsonrpc":"2.0","id":3,"result":{"structuredContent":{}}})"}},
         7},
    };
    // Each case gets a fresh check, so findings never carry over from one case to the next.
    for (const auto& c : cases) {
        json report = check(c.session);
        SCOPED_TRACE(std::string(c.code) + " " + report.dump());
        // Exactly one finding, so no other rule fired on the same session.
        ASSERT_EQ(codes(report), std::vector<std::string>{c.code});
        const json& f = report["findings"][0];
        EXPECT_EQ(f["severity"], c.severity);
        EXPECT_EQ(f["trace_id"], c.trace);
        EXPECT_EQ(f["session_id"], "s");
        EXPECT_TRUE(f["message"].is_string() && !f["message"].get<std::string>().empty());
        const bool error = std::string(c.severity) == "error";
        // A single error fails the check; a single warning leaves it passed.
        EXPECT_EQ(report["passed"], !error);
        EXPECT_EQ(report["error_count"], error ? 1 : 0);
        EXPECT_EQ(report["warning_count"], error ? 0 : 1);
        EXPECT_EQ(report["skipped"], 0);
    }
}

// Mixes string and integer ids; the cursor page adds "add" so calling it is no unknown-tool; the
// server's ping id 4 lives in the server side's map, apart from the client's id 4; -32602 is a
// standard code; a null-id error answer is allowed; padded whitespace still parses.
TEST(Conformance, AWellBehavedSessionPasses) {
    const std::vector<Sent> session =
        handshake() +
        std::vector<Sent>{
            {c2s, R"({"jsonrpc":"2.0","id":"a","method":"tools/list","params":{}})"},
            {s2c,
             R"({"jsonrpc":"2.0","id":"a","result":{"tools":[{"name":"echo","inputSchema":{"type":"object"}}],"nextCursor":"p2"}})"},
            // The second page adds to the first.
            {c2s, R"({"jsonrpc":"2.0","id":"b","method":"tools/list","params":{"cursor":"p2"}})"},
            {s2c,
             R"({"jsonrpc":"2.0","id":"b","result":{"tools":[{"name":"add","inputSchema":{"type":"object","properties":{}}}]}})"},
            {c2s, R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo","arguments":{"m":"hi"}}})"},
            // The server's own request, answered by the client, between them.
            {s2c, R"({"jsonrpc":"2.0","id":4,"method":"ping"})"},
            {c2s, R"({"jsonrpc":"2.0","id":4,"result":{}})"},
            {s2c, R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"x"}})"},
            {s2c, R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"hi"}]}})"},
            {c2s, R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"add"}})"},
            {s2c, R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"bad arguments","data":{}}})"},
            // A parse error's answer names no request.
            {s2c, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
            {c2s, " {\n  \"jsonrpc\": \"2.0\", \"id\": 6, \"method\": \"ping\"\n} "},
            {s2c, R"({"jsonrpc":"2.0","id":6,"result":{}})"},
        };
    // No finding of any kind, and no record skipped.
    json report = check(session);
    EXPECT_EQ(report, json::parse(R"({"passed":true,"error_count":0,"warning_count":0,"findings":[],"skipped":0})"))
        << report.dump();
}

// The checks both skip records without raw text and pair a record cut on capture by its columns.
TEST(Conformance, RecordsWithoutARawEnvelopeAreSkippedAndACutOneStillPairs) {
    ConformanceCheck c;
    auto add = [&](std::int64_t id, const char* dir, std::optional<std::string_view> raw,
                   std::optional<std::string_view> method, std::optional<std::string_view> msg_id,
                   std::optional<std::string_view> extra = std::nullopt) {
        CheckedMessage m;
        m.trace_id = id;
        m.ts = static_cast<double>(id);
        m.session_id = "s";
        m.direction = dir;
        m.raw = raw;
        m.method = method;
        m.msg_id = msg_id;
        m.extra_json = extra;
        c.add(m);
    };
    const auto h = handshake();
    // Raw text and columns both given: the raw text is what gets checked.
    add(1, c2s, h[0].raw, "initialize", "1");
    add(2, s2c, h[1].raw, std::nullopt, "1");
    add(3, c2s, h[2].raw, "notifications/initialized", std::nullopt);
    // Injected ones: outside every rule, so this answer to nothing is no fault.
    add(4, s2c, std::nullopt, std::nullopt, "99");
    add(5, c2s, std::nullopt, "tools/list", "98");
    // A message too large to keep whole, answered.
    add(6, c2s, R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo","arguments":{"t":"aaaa)",
        "tools/call", "7", R"({"truncated_from":20000000})");
    // Record 6 does not parse, but its extra_json names truncated_from, so follow_cut pairs it by
    // msg_id "7" with this answer, whose empty content array is still valid.
    add(7, s2c, R"({"jsonrpc":"2.0","id":7,"result":{"content":[]}})", std::nullopt, "7");
    json report = c.report();
    // The two records without raw text are the only ones skipped.
    EXPECT_EQ(report, json::parse(R"({"passed":true,"error_count":0,"warning_count":0,"findings":[],"skipped":2})"))
        << report.dump();
}

// Sessions "a" and "b" keep separate ids and phases, and the findings kept are the earliest
// thousand by time.
TEST(Conformance, SessionsAreApartAndFindingsComeInTimeOrderAtMostAThousand) {
    ConformanceCheck c;
    std::int64_t id = 0;
    auto add = [&](const std::string& sid, const char* dir, const std::string& raw, double ts) {
        CheckedMessage m;
        m.trace_id = ++id;
        m.ts = ts;
        m.session_id = sid;
        m.direction = dir;
        m.raw = raw;
        c.add(m);
    };
    const auto h = handshake();
    // Records 1 to 3 belong to "a" and 4 to 6 to "b", all at time 1.0.
    for (const char* sid : {"a", "b"}) {
        for (const auto& m : h) add(sid, m.direction, m.raw, 1.0);  // the same ids in both: no duplicate
    }
    // Requests never answered, found only at the end, come first by time.
    add("a", c2s, R"({"jsonrpc":"2.0","id":100,"method":"ping"})", 2.0);
    add("b", c2s, R"({"jsonrpc":"2.0","id":100,"method":"ping"})", 2.5);
    // Records 9 to 1508 answer ids nobody asked for, each an unknown-response at time 3.0 or
    // later.
    for (int i = 0; i < 1500; ++i)
        add("b", s2c, fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{}}}})", 1000 + i), 3.0 + i);
    json report = c.report();
    // All 1500 errors are counted though only 998 of them are kept.
    EXPECT_EQ(report["error_count"], 1500);
    EXPECT_EQ(report["warning_count"], 2);
    EXPECT_EQ(report["passed"], false);
    const json& f = report["findings"];
    // 1502 findings cut to the 1000 earliest.
    ASSERT_EQ(f.size(), ConformanceCheck::max_findings);
    EXPECT_EQ(f[0]["code"], "unanswered-request");
    EXPECT_EQ(f[0]["session_id"], "a");
    EXPECT_EQ(f[0]["trace_id"], 7);
    EXPECT_EQ(f[1]["code"], "unanswered-request");
    EXPECT_EQ(f[1]["session_id"], "b");
    EXPECT_EQ(f[1]["trace_id"], 8);
    // After the two warnings come the errors of records 9 onward, so finding i names record 7 + i.
    for (std::size_t i = 2; i < f.size(); ++i) {
        EXPECT_EQ(f[i]["code"], "unknown-response") << i;
        EXPECT_EQ(f[i]["trace_id"], static_cast<std::int64_t>(7 + i)) << i;
    }
}

// With no record added, there are no findings and the check passes.
TEST(Conformance, NothingToCheckPasses) {
    ConformanceCheck c;
    EXPECT_EQ(c.report(),
              json::parse(R"({"passed":true,"error_count":0,"warning_count":0,"findings":[],"skipped":0})"));
}

}  // namespace
}  // namespace corvid::sidecar
