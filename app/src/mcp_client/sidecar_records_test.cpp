/*
 * Tests that read_record builds the full record from well-formed answers in object or array form,
 * refuses malformed ones, and refuses answers nested past the depth limit. It also tests that
 * failed_record sets ok, error and nulls in member order. Expected records are compared as dumped
 * text, so member order is checked as well as values.
 */
#include "mcp_client/sidecar_records.h"

#include <gtest/gtest.h>

#include "common/testing/deep_json.h"

namespace corvid::mcp_client {
namespace {

TEST(ReadRecord, AnswersThatRead) {
    struct Case {
        const char* what;
        const RecordKind* kind;
        std::string text;
        std::string record;
    };
    // Each case pairs a record kind with the exact dump expected; members the answer left out show
    // as null in their list position.
    const Case cases[] = {
        {"scan with only ok and total", &mcp_scan_record(), R"({"total":3,"ok":true})",
         R"({"ok":true,"config_servers":null,"folder_servers":null,"http_servers":null,"total":3,"scan_ms":null,"error":null})"},
        {"unknown members are ignored", &test_pipeline_record(), R"({"ok":true,"injected":5,"pairs":2,"extra":{}})",
         R"({"ok":true,"injected":5,"pairs":2,"error":null})"},
        {"a failure of the sidecar's own", &get_traces_record(), R"({"ok":false,"error":"no database"})",
         R"({"ok":false,"traces":null,"count":null,"error":"no database"})"},
        {"list elements pass unchanged", &get_traces_record(),
         R"({"ok":true,"traces":[{"z":1,"a":2},7],"count":4294967295})",
         R"({"ok":true,"traces":[{"z":1,"a":2},7],"count":4294967295,"error":null})"},
        {"nulls", &test_pipeline_record(), R"({"ok":true,"injected":null,"error":null})",
         R"({"ok":true,"injected":null,"pairs":null,"error":null})"},
        {"any value", &mcp_discovery_record(), R"({"ok":true,"server_info":"x"})",
         R"({"ok":true,"server_info":"x","tools":null,"error":null})"},
        {"the array form", &test_pipeline_record(), R"([true,5,2,null])",
         R"({"ok":true,"injected":5,"pairs":2,"error":null})"},
        {"repeats inside values are not the answer's", &mcp_call_record(), R"({"ok":true,"result":{"a":1,"a":2}})",
         R"({"ok":true,"result":{"a":2},"error":null})"},
    };
    for (const auto& c : cases) {
        auto r = read_record(*c.kind, c.text);
        // ASSERT_TRUE stops the test on the first case that does not read, so r is only
        // dereferenced when it holds a record.
        ASSERT_TRUE(r) << c.what << ": " << r.error();
        EXPECT_EQ(r->dump(), c.record) << c.what;
    }
}

TEST(ReadRecord, AnswersThatDoNotRead) {
    struct Case {
        const char* what;
        std::string text;
    };
    // Every case goes through the traces record (ok, traces, count, error). Each breaks one rule:
    // a missing or non-boolean ok, a count that is not an unsigned 32-bit integer, a member of the
    // wrong type, a repeated top-level key, trailing content, an array of three elements instead
    // of four, or no JSON at all.
    const Case cases[] = {
        {"no ok", R"({"error":"x"})"},
        {"ok not a bool", R"({"ok":1})"},
        {"ok null", R"({"ok":null})"},
        {"fractional count", R"({"ok":true,"count":3.0})"},
        {"negative count", R"({"ok":true,"count":-1})"},
        {"count over 32 bits", R"({"ok":true,"count":4294967296})"},
        {"traces not a list", R"({"ok":true,"traces":{}})"},
        {"error not text", R"({"ok":false,"error":5})"},
        {"a repeated member", R"({"ok":true,"ok":true})"},
        {"two objects", "{\"ok\":true}\n{\"ok\":true}"},
        {"an array of the wrong length", R"([true,[],3])"},
        {"a number", "5"},
        {"not JSON", "Traceback (most recent call last):"},
    };
    for (const auto& c : cases) {
        auto r = read_record(get_traces_record(), c.text);
        // The dump is printed only when a case reads that should not.
        EXPECT_FALSE(r) << c.what << " read as " << (r ? r->dump() : "");
    }
}

// A server's result passes through the record whole: one that, with the
// answer around it, nests deeper than the limit is refused, never walked.
TEST(ReadRecord, AnswersNestedPastTheLimitAreRefused) {
    using corvid::testing::Nest;
    using corvid::testing::nested;
    for (Nest kind : {Nest::arrays, Nest::objects}) {
        for (std::size_t depth : {std::size_t{512}, std::size_t{513}, std::size_t{100000}}) {
            SCOPED_TRACE(depth);
            // The outer object is one level, so nesting depth - 1 levels inside it makes the whole
            // answer depth levels deep. A depth of 512 reads, while 513 and 100000 are refused.
            auto r = read_record(mcp_call_record(), R"({"ok":true,"result":)" + nested(depth - 1, kind) + "}");
            if (depth <= 512) {
                ASSERT_TRUE(r) << r.error();
                // The deep result must come back as an array or object, whole.
                EXPECT_TRUE((*r)["result"].is_structured());
            } else {
                ASSERT_FALSE(r);
                // The refusal text is the shared one for JSON depth, compared exactly.
                EXPECT_EQ(r.error(), "nested deeper than 512 levels");
            }
        }
    }
}

TEST(FailedRecord, OkFalseTheErrorAndNullsInOrder) {
    // Every scan member appears, in list order, with ok false and error "e".
    EXPECT_EQ(
        failed_record(mcp_scan_record(), "e").dump(),
        R"({"ok":false,"config_servers":null,"folder_servers":null,"http_servers":null,"total":null,"scan_ms":null,"error":"e"})");
}

}  // namespace
}  // namespace corvid::mcp_client
