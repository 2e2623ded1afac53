// The stdio intercept with our own corvid-sidecar: the patched entry,
// started the way Claude Desktop starts it, relays a real MCP client and
// server, and the serve sidecar stores their messages as Claude Desktop's.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/env.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/testing/test_support.h"
#include "intercept/recent_traces.h"
#include "intercept/stdio_intercept.h"

namespace corvid::intercept {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string tests_dir = CORVID_SIDECAR_TESTS_DIR;
const std::string everything = tests_dir + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

bool wait_stderr(common::EventChannel& events, std::string_view text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto e = events.recv_for(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        if (!e || e->kind == common::ProcessEvent::Kind::Terminated) return false;
        if (e->kind == common::ProcessEvent::Kind::Stderr && e->text.find(text) != std::string::npos) return true;
    }
    return false;
}

TEST(StdioInterceptE2E, ThePatchedEntryCapturesAsClaudeDesktop) {
    ASSERT_TRUE(fs::exists(everything)) << everything << " (npm ci in sidecar/tests)";
    corvid::testing::TempDir dir;
    common::ScopedEnv env([&](std::string_view name) -> std::optional<std::string> {
        if (name == "XDG_CONFIG_HOME") return dir.path().string();
        return std::nullopt;
    });
    common::set_executable_dir_override(fs::path(CORVID_SIDECAR_BIN).parent_path());

    const std::uint16_t port = corvid::testing::free_loopback_port();
    const std::string db = (dir / "traces.db").string();
    auto serve = common::spawn({CORVID_SIDECAR_BIN,
                                {"serve", "--ws-port", std::to_string(port), "--db", db},
                                {{"CRVD_AUTH_TOKEN", std::string(64, 'a')}},
                                {}});
    ASSERT_TRUE(serve) << serve.error();
    ASSERT_TRUE(wait_stderr(*serve->events, "listening on", 10s));

    const fs::path config = dir / "Claude" / "claude_desktop_config.json";
    fs::create_directories(config.parent_path());
    corvid::testing::write_file(
        config, json{{"mcpServers", {{"everything", {{"command", "node"}, {"args", {everything, "stdio"}}}}}}}.dump());
    StdioProxyOptions options{"everything", "node '" + everything + "' stdio", port, std::nullopt, std::nullopt,
                              std::nullopt};
    auto started = intercept_start(options, 30s);
    ASSERT_TRUE(started) << started.error();
    ASSERT_EQ((*started)["ok"], true) << started->dump();
    EXPECT_EQ((*started)["sidecar_path"], fs::canonical(CORVID_SIDECAR_BIN).string());

    const json entry = json::parse(corvid::testing::read_file(config))["mcpServers"]["everything"];
    std::vector<std::string> client{"mcp_client.mjs", "stdio", entry["command"].get<std::string>()};
    for (const auto& a : entry["args"]) client.push_back(a.get<std::string>());
    auto out = common::run_to_completion({"node", client, {}, tests_dir}, 60s);
    ASSERT_TRUE(out) << out.error();
    const json reply = json::parse(out->stdout_bytes, nullptr, false);
    ASSERT_TRUE(reply.is_object() && reply["ok"] == true) << out->stdout_bytes << out->stderr_bytes;
    EXPECT_FALSE(reply["tools"].empty());

    // initialize, initialized, tools/list and tools/call with their answers.
    json traces;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto got = get_recent_traces({}, 1000, db, 30s);
        ASSERT_TRUE(got) << got.error();
        traces = (*got)["traces"];
        if (traces.is_array() && traces.size() >= 7) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(traces.is_array() && traces.size() >= 7) << traces.dump();
    bool called = false;
    for (const auto& t : traces) {
        EXPECT_EQ(t["client"], "claude_desktop");
        EXPECT_EQ(t["server_name"], "everything");
        if (t["method"] == "tools/call") called = true;
    }
    EXPECT_TRUE(called) << traces.dump();

    ASSERT_TRUE(intercept_stop("everything"));
    EXPECT_EQ(json::parse(corvid::testing::read_file(config))["mcpServers"]["everything"]["command"], "node");
    serve->child->kill_tree();
    common::set_executable_dir_override({});
}

}  // namespace
}  // namespace corvid::intercept
