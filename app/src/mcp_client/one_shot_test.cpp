#include "mcp_client/one_shot.h"

#include <gtest/gtest.h>

#include "common/env.h"
#include "intercept/recent_traces.h"
#include "sidecar/sidecar_test_support.h"

namespace corvid::mcp_client {
namespace {

using namespace std::chrono_literals;
using corvid::testing::write_file;

// The fake sidecar prints the files `out` and `err` of its folder.
class OneShot : public sidecar::testing::SidecarTest {
protected:
    void SetUp() override {
        SidecarTest::SetUp();
        install_fake("cat \"$d/out\" 2>/dev/null; cat \"$d/err\" >&2 2>/dev/null; exit 3");
    }
    void answer(const std::string& out, const std::string& err = "") {
        write_file(bin_ / "out", out);
        write_file(bin_ / "err", err);
    }
};

TEST_F(OneShot, TestPipelineRunsItsVerbAndReadsTheRecord) {
    answer("\n  {\"ok\":true,\"injected\":10,\"pairs\":5}\n");
    auto r = test_pipeline(std::nullopt, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), R"({"ok":true,"injected":10,"pairs":5,"error":null})");
    ASSERT_EQ(starts().size(), 1u);
    EXPECT_EQ(starts()[0].args, (std::vector<std::string>{"test-pipeline", "--ws-port", "8765", "--count", "5"}));

    ASSERT_TRUE(test_pipeline(9100, 0));
    EXPECT_EQ(starts()[1].args, (std::vector<std::string>{"test-pipeline", "--ws-port", "9100", "--count", "0"}));
}

TEST_F(OneShot, EmptyOutputCarriesTheStartOfStandardError) {
    std::string err;
    for (int i = 0; i < 250; ++i) err += i % 2 ? "é" : "e";  // characters, not bytes, are counted
    answer(" \n\t\n", err);
    auto pipeline = test_pipeline(std::nullopt, std::nullopt);
    ASSERT_TRUE(pipeline);
    std::string first200;
    for (int i = 0; i < 200; ++i) first200 += i % 2 ? "é" : "e";
    EXPECT_EQ(pipeline->dump(), IpcJson({{"ok", false}, {"injected", nullptr}, {"pairs", nullptr},
                                         {"error", "No output. stderr: " + first200}})
                                    .dump());

    answer("", "db locked\n");
    auto traces = intercept::get_recent_traces({}, std::nullopt, std::string("x.db"));
    ASSERT_TRUE(traces);
    EXPECT_EQ((*traces)["error"], "No output. stderr: db locked\n");
    EXPECT_EQ((*traces)["ok"], false);
}

TEST_F(OneShot, UnreadableOutputCarriesTheReaderAndTheRawText) {
    const std::string raw = "  {\"ok\":true}\n{\"ok\":true}\n" + std::string(200, 'x');
    answer(raw);
    auto r = test_pipeline(std::nullopt, std::nullopt);
    ASSERT_TRUE(r);
    const std::string error = (*r)["error"];
    EXPECT_EQ(error.rfind("Parse error: [json.exception.parse_error.101]", 0), 0u) << error;
    EXPECT_EQ(error.substr(error.size() - 100 - 7), ". Raw: " + raw.substr(0, 100));
    EXPECT_EQ((*r)["ok"], false);
    EXPECT_TRUE((*r)["injected"].is_null());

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
    EXPECT_EQ(starts()[0].args, (std::vector<std::string>{"get-traces", "--db", "/tmp/a b.db", "--limit", "300"}));
}

TEST_F(OneShot, NoSidecarIsAnError) {
    std::filesystem::remove(bin_ / "corvid-sidecar");
    auto r = test_pipeline(std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("corvid-sidecar"), std::string::npos) << r.error();
}

TEST_F(OneShot, ARunPastTheTimeLimitIsStopped) {
    install_fake("echo started >&2; exec sleep 30");
    const auto begin = std::chrono::steady_clock::now();
    auto r = test_pipeline(std::nullopt, std::nullopt, 300ms);
    ASSERT_TRUE(r) << r.error();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
    EXPECT_EQ((*r)["ok"], false);
    EXPECT_EQ((*r)["error"], time_limit_message(300ms));
    ASSERT_EQ(starts().size(), 1u);
    EXPECT_TRUE(wait_until([&] { return !sidecar::testing::process_alive(starts()[0].pid); }));
}

TEST(RecentTracesDb, TheDatabaseInItsOrder) {
    corvid::testing::TempDir home;
    platform::ScopedEnv env([&](std::string_view name) -> std::optional<std::string> {
        if (name == "APPDATA") return home.path().string();
        return std::nullopt;
    });
    auto with_db = [](std::optional<std::string> db) {
        return [db] {
            sidecar::SidecarSettings s;
            s.db_path = db;
            return s;
        };
    };
    const std::string app_data_db = (home.path() / "dev.corvid.app" / "mcp-traces.db").string();
    EXPECT_EQ(intercept::recent_traces_db_path(std::string("arg.db"), with_db("set.db")), "arg.db");
    EXPECT_EQ(intercept::recent_traces_db_path(std::string(""), with_db("set.db")), "");
    EXPECT_EQ(intercept::recent_traces_db_path(std::nullopt, with_db("set.db")), "set.db");
    EXPECT_EQ(intercept::recent_traces_db_path(std::nullopt, with_db(std::nullopt)), app_data_db);
    // The serve sidecar takes an empty setting as none; so does the history.
    EXPECT_EQ(intercept::recent_traces_db_path(std::nullopt, with_db("")), app_data_db);
    EXPECT_EQ(intercept::recent_traces_db_path(std::nullopt, {}), app_data_db);
}

TEST(RecentTracesDb, TheBareNameWithoutAnApplicationDataFolder) {
    platform::ScopedEnv env([](std::string_view) -> std::optional<std::string> { return std::nullopt; });
    EXPECT_EQ(intercept::recent_traces_db_path(std::nullopt, {}), "mcp-traces.db");
    EXPECT_EQ(intercept::get_traces_arguments("mcp-traces.db", 12),
              (std::vector<std::string>{"get-traces", "--db", "mcp-traces.db", "--limit", "12"}));
}

}  // namespace
}  // namespace corvid::mcp_client
