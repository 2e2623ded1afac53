/*
 * A test gets the base sidecar set-up, a fake sidecar that replies with whatever the file out
 * holds, and an empty Claude folder. answer() changes that reply during a test, and config() reads
 * back the JSON the code under test wrote. All three home variables resolve to the one temporary
 * directory, so config_ and backup_ both sit inside it.
 */
#pragma once

// Test fixture for the stdio intercept: a fake sidecar whose
// get-sidecar-path prints the file `out`, and a Claude Desktop folder under
// a temporary XDG_CONFIG_HOME.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/env.h"
#include "intercept/stdio_intercept.h"
#include "sidecar/sidecar_test_support.h"

namespace corvid::intercept::testing {

class StdioIntercept : public supervisor::testing::SidecarTest {
protected:
    void SetUp() override {
        SidecarTest::SetUp();
        // The fake prints out and discards cat's error, so a test that removes out gets empty
        // output instead of an error message.
        install_fake("cat \"$d/out\" 2>/dev/null");
        // By default the reply pads the JSON object with blank lines before and after it.
        answer("\n\n{\"path\":\"/opt/corvid/corvid-sidecar\"}\n\n");
        fs::create_directories(config_.parent_path());
    }
    void answer(const std::string& out) { corvid::testing::write_file(bin_ / "out", out); }
    static StdioProxyOptions fs_server(std::string name = "fs") {
        return {std::move(name), "npx -y some-server", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    }
    nlohmann::json config() const { return nlohmann::json::parse(corvid::testing::read_file(config_)); }

    corvid::testing::TempDir home_;
    // home_ is declared before env_, config_ and backup_, so it is already constructed when their
    // initialisers read it.
    common::ScopedEnv env_{[this](std::string_view name) -> std::optional<std::string> {
        if (name == "XDG_CONFIG_HOME" || name == "HOME" || name == "USERPROFILE") return home_.path().string();
        return std::nullopt;
    }};
    fs::path config_ = home_ / "Claude" / "claude_desktop_config.json";
    fs::path backup_ = home_ / "Claude" / "claude_desktop_config.json.corvid-bak";
};

// Beside the fs entry, which has args and env, the config holds a second server and a top-level
// key next to mcpServers.
inline const std::string npx_config =
    R"({"mcpServers":{"fs":{"command":"npx","args":["-y","some-server"],"env":{"A":"1"}},"other":{"command":"x"}},"z":1})";

}  // namespace corvid::intercept::testing
