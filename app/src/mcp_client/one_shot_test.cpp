/*
 * Tests the one-shot sidecar runs against a fake sidecar script that prints two files prepared by
 * each test and exits with status 3. The SidecarTest fixture records every start, and the tests
 * read its argument vector, its CRVD_MCP_HEADER value and its pid through starts(). Each test
 * follows the same order: write the answer with answer(), call a verb or get_recent_traces, then
 * compare the record's dump and the recorded start. The checks cover the default and given
 * options, the empty-output and parse-failure texts and their character cuts, the API key passed
 * through the environment, the case with no server, the missing binary and the time-limit kill.
 * The last two tests check how recent_traces_db_path picks the database from the argument, the
 * settings or APPDATA.
 */
#include "mcp_client/one_shot.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/env.h"
#include "common/text.h"
#include "intercept/recent_traces.h"
#include "sidecar/sidecar_test_support.h"

namespace corvid::mcp_client {
namespace {

using namespace std::chrono_literals;
using corvid::testing::write_file;

// The fake sidecar prints the files `out` and `err` of its folder.
class OneShot : public supervisor::testing::SidecarTest {
protected:
    // The fake prints `out` to standard output and `err` to standard error from its own folder
    // ($d), then exits with status 3, so a nonzero exit on its own must still leave the output
    // read as the record; `2>/dev/null` hides cat's complaint when a file is absent.
    void SetUp() override {
        SidecarTest::SetUp();
        install_fake("cat \"$d/out\" 2>/dev/null; cat \"$d/err\" >&2 2>/dev/null; exit 3");
    }
    // Both files are rewritten on every call, so a standard error from an earlier answer never
    // carries into the next run; `err` defaults to empty.
    void answer(const std::string& out, const std::string& err = "") {
        write_file(bin_ / "out", out);
        write_file(bin_ / "err", err);
    }
};

TEST_F(OneShot, TestPipelineRunsItsVerbAndReadsTheRecord) {
    // The blank line and spaces around the object check that surrounding whitespace is trimmed
    // before reading, and the dump below shows the field the output lacks added as "error":null,
    // in the record kind's field order.
    answer("\n  {\"ok\":true,\"injected\":10,\"pairs\":5}\n");
    auto r = test_pipeline(std::nullopt, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), R"({"ok":true,"injected":10,"pairs":5,"error":null})");
    // starts() grows by one entry per run, so index 0 is this call and index 1 is the next one.
    ASSERT_EQ(starts().size(), 1u);
    EXPECT_EQ(starts()[0].args, (std::vector<std::string>{"test-pipeline", "--ws-port", "8765", "--count", "5"}));

    // A count of 0 is passed on as "0" and is not replaced by the default 5.
    ASSERT_TRUE(test_pipeline(9100, 0));
    EXPECT_EQ(starts()[1].args, (std::vector<std::string>{"test-pipeline", "--ws-port", "9100", "--count", "0"}));
}

TEST_F(OneShot, EmptyOutputCarriesTheStartOfStandardError) {
    std::string err;
    // The string alternates e and é (two bytes in UTF-8): 250 characters, 375 bytes, so a cut by
    // bytes would differ from the 200-character cut expected.
    for (int i = 0; i < 250; ++i) err += i % 2 ? "é" : "e";  // characters, not bytes, are counted
    // Output made only of whitespace counts as no output.
    answer(" \n\t\n", err);
    auto pipeline = test_pipeline(std::nullopt, std::nullopt);
    ASSERT_TRUE(pipeline);
    // The expected start is 100 e and 100 é, which is 200 characters and 300 bytes.
    std::string first200;
    for (int i = 0; i < 200; ++i) first200 += i % 2 ? "é" : "e";
    EXPECT_EQ(
        pipeline->dump(),
        IpcJson({{"ok", false}, {"injected", nullptr}, {"pairs", nullptr}, {"error", "No output. stderr: " + first200}})
            .dump());

    // get_recent_traces goes through the same kind of run with its own messages; the newline of
    // standard error is kept as is.
    answer("", "db locked\n");
    auto traces = intercept::get_recent_traces({}, std::nullopt, std::string("x.db"));
    ASSERT_TRUE(traces);
    EXPECT_EQ((*traces)["error"], "No output. stderr: db locked\n");
    EXPECT_EQ((*traces)["ok"], false);
}

TEST_F(OneShot, UnreadableOutputCarriesTheReaderAndTheRawText) {
    // Two objects follow leading blanks, then 200 x characters. The raw part must be the first 100
    // characters of the untrimmed output, leading spaces included.
    const std::string raw = "  {\"ok\":true}\n{\"ok\":true}\n" + std::string(200, 'x');
    answer(raw);
    auto r = test_pipeline(std::nullopt, std::nullopt);
    ASSERT_TRUE(r);
    const std::string error = (*r)["error"];
    EXPECT_EQ(error.rfind("Parse error: [json.exception.parse_error.101]", 0), 0u) << error;
    // 7 is the length of ". Raw: ", so the tail is the separator followed by exactly the first 100
    // characters.
    EXPECT_EQ(error.substr(error.size() - 100 - 7), ". Raw: " + raw.substr(0, 100));
    EXPECT_EQ((*r)["ok"], false);
    EXPECT_TRUE((*r)["injected"].is_null());

    // Valid JSON without `ok` is a parse failure reported by the record reader; the trace verb
    // words its message in its own way.
    answer(R"({"count":1})");
    auto traces = intercept::get_recent_traces({}, 5, std::string("x.db"));
    ASSERT_TRUE(traces);
    EXPECT_EQ((*traces)["error"], "parse: missing field `ok`. raw: {\"count\":1}");
}

TEST_F(OneShot, RecentTracesPassTheRecordsOn) {
    answer(R"({"ok":true,"traces":[{"id":2,"method":"tools/list"},{"id":1}],"count":2})");
    auto r = intercept::get_recent_traces({}, std::nullopt, std::string("/tmp/a b.db"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), R"({"ok":true,"traces":[{"id":2,"method":"tools/list"},{"id":1}],"count":2,"error":null})");
    // The path with a space reaches the sidecar as a single argument because no shell is involved;
    // a limit of std::nullopt becomes 300.
    EXPECT_EQ(starts()[0].args, (std::vector<std::string>{"get-traces", "--db", "/tmp/a b.db", "--limit", "300"}));
}

TEST_F(OneShot, ScanDiscoverAndCallTool) {
    using Args = std::vector<std::string>;
    using std::nullopt;
    using Strings = std::vector<std::string>;
    // 500 letters cycling from a to z, enough to show the 300-character cut of the mcp messages'
    // standard-error text.
    const std::string err500 = [] {
        std::string e;
        for (int i = 0; i < 500; ++i) e += static_cast<char>('a' + i % 26);
        return e;
    }();
    // Multi-byte characters around the cut: characters are counted, not bytes.
    std::string wide;
    // 150 pairs of é (2 bytes) and 😀 (4 bytes) give 300 characters and 900 bytes, so the
    // 200-character raw cut falls well short of 200 bytes' worth of this text.
    for (int i = 0; i < 150; ++i) wide += "é😀";
    // Each case prepares an answer, makes one call, and states the arguments, the header and the
    // record that call must produce.
    struct Case {
        const char* name;
        std::function<Result<IpcJson>()> call;
        std::string out, err;
        Args args;
        std::string record;      // the answer's dump
        // Cases that give no API key expect the text "<unset>".
        std::string mcp_header;  // CRVD_MCP_HEADER as the sidecar saw it
    };
    const Case cases[] = {
        {"scan alone",
         [] { return mcp_scan(false, Strings{}, nullopt); },
         "\n{\"ok\":true,\"total\":3}\n",
         "",
         {"scan"},
         R"({"ok":true,"config_servers":null,"folder_servers":null,"http_servers":null,"total":3,"scan_ms":null,"error":null})",
         "<unset>"},
        {"scan with everything",
         [] {
             // With every option given, "b c" stays a single folder argument, and the port follows
             // the folders.
             return mcp_scan(true, Strings{"a", "b c"}, 9);
         },
         R"({"ok":true,"config_servers":[{"name":"x"}],"scan_ms":12})",
         "",
         {"scan", "--no-http", "--folders", "a", "b c", "--ws-port", "9"},
         R"({"ok":true,"config_servers":[{"name":"x"}],"folder_servers":null,"http_servers":null,"total":null,"scan_ms":12,"error":null})",
         "<unset>"},
        {"two objects are a parse failure showing both lines",
         [] { return mcp_scan(nullopt, nullopt, nullopt); },
         "{\"ok\":true}\n{\"ok\":false}\n",
         "",
         {"scan"},
         IpcJson({{"ok", false},
                  {"config_servers", nullptr},
                  {"folder_servers", nullptr},
                  {"http_servers", nullptr},
                  {"total", nullptr},
                  {"scan_ms", nullptr},
                  {"error",
                   "Failed to parse scan output: [json.exception.parse_error.101] parse error at line 2, "
                   "column 1: syntax error while parsing value - unexpected '{'; expected end of input. "
                   "Raw: {\"ok\":true}\n{\"ok\":false}\n"}})
             .dump(),
         "<unset>"},
        {"discover takes cmd over url",
         [] { return mcp_discover("npx srv", "http://h/mcp", nullopt, nullopt); },
         R"({"ok":true,"server_info":{"name":"s"},"tools":[]})",
         "",
         {"discover", "--cmd", "npx srv"},
         R"({"ok":true,"server_info":{"name":"s"},"tools":[],"error":null})",
         "<unset>"},
        {"discover hands the key over in the environment",
         [] { return mcp_discover(nullopt, "http://h/mcp", "k-1", 7); },
         R"({"ok":false,"error":"refused"})",
         "",
         {"discover", "--url", "http://h/mcp", "--ws-port", "7"},
         R"({"ok":false,"server_info":null,"tools":null,"error":"refused"})",
         "Authorization: Bearer k-1"},
        {"discover with empty output shows 300 characters of standard error",
         [] { return mcp_discover(nullopt, "", nullopt, 1); },
         "",
         err500,
         {"discover", "--url", "", "--ws-port", "1"},
         IpcJson({{"ok", false},
                  {"server_info", nullptr},
                  {"tools", nullptr},
                  {"error", "No output from sidecar. stderr: " + err500.substr(0, 300)}})
             .dump(),
         "<unset>"},
        {"call-tool sorts the arguments compactly",
         [] {
             // The keys "b","a" must reach the sidecar sorted and without spaces, while the key
             // "k-2" goes only into the environment.
             return mcp_call_tool(nullopt, "http://h/mcp", "echo", nlohmann::json::parse(R"({"b":1,"a":"x"})"), 8,
                                  "k-2");
         },
         R"({"ok":true,"result":{"content":[]}})",
         "",
         {"call-tool", "--url", "http://h/mcp", "--tool", "echo", "--args", R"({"a":"x","b":1})", "--ws-port", "8"},
         R"({"ok":true,"result":{"content":[]},"error":null})",
         "Authorization: Bearer k-2"},
        {"call-tool cuts the raw output by characters",
         [] { return mcp_call_tool("srv", nullopt, "t", nlohmann::json::array(), nullopt, nullopt); },
         "x" + wide,
         "",
         {"call-tool", "--cmd", "srv", "--tool", "t", "--args", "[]"},
         IpcJson({{"ok", false},
                  {"result", nullptr},
                  {"error",
                   "Failed to parse call-tool output: [json.exception.parse_error.101] parse error at line "
                   "1, column 1: syntax error while parsing value - invalid literal; last read: 'x'. Raw: " +
                       common::cut_chars("x" + wide, 200)}})
             .dump(),
         "<unset>"},
    };
    // `run` counts the starts expected so far, so each case must add exactly one process.
    std::size_t run = 0;
    for (const auto& c : cases) {
        answer(c.out, c.err);
        auto r = c.call();
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        auto all = starts();
        ASSERT_EQ(all.size(), ++run) << c.name;
        EXPECT_EQ(all.back().args, c.args) << c.name;
        EXPECT_EQ(all.back().mcp_header, c.mcp_header) << c.name;
        EXPECT_EQ(r->dump(), c.record) << c.name;
    }
}

// When neither cmd nor url is given, the discover and call-tool verbs fail before any process is
// involved.
TEST_F(OneShot, NoServerStartsNoProcess) {
    auto discover = mcp_discover(std::nullopt, std::nullopt, "k", 1);
    ASSERT_FALSE(discover);
    EXPECT_EQ(discover.error(), "Either cmd or url must be provided");
    // The sidecar binary is removed here, yet the no-server text still comes back, which shows the
    // check runs before the binary is looked up.
    std::filesystem::remove(bin_ / "corvid-sidecar");  // not even looked for
    auto call = mcp_call_tool(std::nullopt, std::nullopt, "t", {}, std::nullopt, std::nullopt);
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error(), "Either cmd or url must be provided");
    EXPECT_TRUE(starts().empty());

    // Scan has no server check, so with the binary gone it fails with the sidecar lookup's own
    // error text.
    auto scan = mcp_scan(std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(scan);
    EXPECT_EQ(scan.error(), supervisor::sidecar_command().error());
}

TEST_F(OneShot, NoSidecarIsAnError) {
    std::filesystem::remove(bin_ / "corvid-sidecar");
    auto r = test_pipeline(std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("corvid-sidecar"), std::string::npos) << r.error();
}

// `exec sleep 30` makes the sleep the recorded pid itself, so killing that pid is what ends the
// run at the 2 s limit.
TEST_F(OneShot, ARunPastTheTimeLimitIsStopped) {
    install_fake("echo started >&2; exec sleep 30");
    const auto begin = std::chrono::steady_clock::now();
    // Long enough for the fake to write down its start on a busy machine.
    auto r = test_pipeline(std::nullopt, std::nullopt, 2s);
    ASSERT_TRUE(r) << r.error();
    // A 12 s bound, far below the 30 s sleep, shows the run was stopped and leaves slack for a
    // slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 12s);
    EXPECT_EQ((*r)["ok"], false);
    EXPECT_EQ((*r)["error"], time_limit_message(2s));
    ASSERT_EQ(starts().size(), 1u);
    // The process must actually die after the limit and must not be left running after the answer.
    EXPECT_TRUE(wait_until([&] { return !supervisor::testing::process_alive(starts()[0].pid); }));
}

// ScopedEnv answers lookups with only APPDATA pointing at the temporary home; every other variable
// reads as absent.
TEST(RecentTracesDb, TheDatabaseInItsOrder) {
    corvid::testing::TempDir home;
    common::ScopedEnv env([&](std::string_view name) -> std::optional<std::string> {
        if (name == "APPDATA") return home.path().string();
        return std::nullopt;
    });
    // with_db builds a settings getter whose db_path is the given value.
    auto with_db = [](std::optional<std::string> db) {
        return [db] {
            supervisor::SidecarSettings s;
            s.db_path = db;
            return s;
        };
    };
    // The fallback path is APPDATA/dev.corvid.app/mcp-traces.db.
    const std::string app_data_db = (home.path() / "dev.corvid.app" / "mcp-traces.db").string();
    EXPECT_EQ(intercept::recent_traces_db_path(std::string("arg.db"), with_db("set.db")), "arg.db");
    // An empty argument is taken as given, unlike an empty setting below.
    EXPECT_EQ(intercept::recent_traces_db_path(std::string(""), with_db("set.db")), "");
    EXPECT_EQ(intercept::recent_traces_db_path(std::nullopt, with_db("set.db")), "set.db");
    EXPECT_EQ(intercept::recent_traces_db_path(std::nullopt, with_db(std::nullopt)), app_data_db);
    // The serve sidecar takes an empty setting as none; so does the history.
    EXPECT_EQ(intercept::recent_traces_db_path(std::nullopt, with_db("")), app_data_db);
    // With no settings getter at all, the path still falls back to the APPDATA default.
    EXPECT_EQ(intercept::recent_traces_db_path(std::nullopt, {}), app_data_db);
}

TEST(RecentTracesDb, TheBareNameWithoutAnApplicationDataFolder) {
    common::ScopedEnv env([](std::string_view) -> std::optional<std::string> { return std::nullopt; });
    // Without APPDATA only the bare file name remains, which is a path relative to the sidecar's
    // working directory.
    EXPECT_EQ(intercept::recent_traces_db_path(std::nullopt, {}), "mcp-traces.db");
    EXPECT_EQ(intercept::get_traces_arguments("mcp-traces.db", 12),
              (std::vector<std::string>{"get-traces", "--db", "mcp-traces.db", "--limit", "12"}));
}

}  // namespace
}  // namespace corvid::mcp_client
