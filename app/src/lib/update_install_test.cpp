// An update's install over the program's own state with the fake sidecar:
// the exit clean-up before the switch, and after a failed switch capture
// and the HTTP intercepts back as they were.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/env.h"
#include "lib/app_state.h"
#include "lib/exit_cleanup.h"
#include "sidecar/sidecar_test_support.h"

namespace corvid::lib {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Stages at once and fails at the switch.
struct FailingSwitch : updater::Updater {
    // Always reports version 0.4.0 as available, whatever time limit is passed.
    updater::CheckOutcome check(std::chrono::seconds) override {
        return updater::UpdateInfo{"0.4.0", std::nullopt, "https://example.invalid/a", ""};
    }
    // Staging succeeds at once with an empty staged update.
    Result<std::unique_ptr<updater::StagedUpdate>> stage(const updater::UpdateInfo&) override {
        return std::make_unique<updater::StagedUpdate>();
    }
    // The switch always fails with this message, which the test expects back word for word.
    Result<void> switch_and_hand_over(updater::StagedUpdate&) override {
        return make_error("cannot switch to 0.4.0: Read-only file system");
    }
};

class UpdateInstall : public supervisor::testing::SidecarTest {
protected:
    // Runs the program's exit clean-up (killing the sidecar processes and handing over the
    // intercepts), then waits until the sidecar monitor reports itself inactive before the
    // fixture's own teardown goes on.
    void extra_teardown() override {
        run_exit_cleanup([this] { kill_sidecar_processes(*state_->sidecar.handle); }, state_->intercepts);
        wait_until([] { return !supervisor::sidecar_monitor_active.load(); });
    }

    // Points APPDATA, HOME and USERPROFILE into the test's data directory; every other name
    // answers nullopt. Declared before state_, so it is initialised first and already in place
    // when make_app_state runs.
    common::ScopedEnv env_{[this](std::string_view n) -> std::optional<std::string> {
        if (n == "APPDATA") return (data_ / "appdata").string();
        if (n == "HOME" || n == "USERPROFILE") return (data_ / "home").string();
        return std::nullopt;
    }};
    std::shared_ptr<AppState> state_ = make_app_state({});
};

TEST_F(UpdateInstall, AFailedSwitchBringsCaptureAndTheInterceptsBack) {
    install_fake(listening_verbs);
    ASSERT_TRUE(proxy_control::stop_proxy(state_->sidecar, state_->proxy, load_sidecar_settings));
    // The first start of the serve sidecar; its pid is checked after the failed update.
    ASSERT_TRUE(wait_for_starts(1));
    const fs::path config = data_ / "home" / "client.json";
    fs::create_directories(config.parent_path());
    // A client file naming one HTTP server "docs"; launching the intercept rewrites its URL.
    corvid::testing::write_file(config, R"({"mcpServers":{"docs":{"url":"https://h.example.com/mcp"}}})");
    auto started = http_intercept::launch_http_intercept(intercept_services(*state_), state_->intercepts, "docs",
                                                         "https://h.example.com/mcp", "hermes", 8765, config.string(),
                                                         std::nullopt);
    ASSERT_TRUE(started && started->ok) << (started ? started->message : started.error());
    ASSERT_TRUE(wait_for_starts(1, "http"));
    const std::string patched = corvid::testing::read_file(config);
    // A loopback address in the file shows the intercept has rerouted the client.
    ASSERT_NE(patched.find("127.0.0.1"), std::string::npos);

    // The factory hands over the FailingSwitch, so the install stages and then fails at the
    // switch.
    auto answer = updater::download_and_install_update(
        [] { return Result<std::shared_ptr<updater::Updater>>(std::make_shared<FailingSwitch>()); },
        install_hooks(state_));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "cannot switch to 0.4.0: Read-only file system");

    // Both sidecars were ended and started again, and the client's file is
    // routed through the new proxy.
    for (const auto& s : {starts_of("serve")[0], starts_of("http")[0]})
        EXPECT_TRUE(wait_until([&] { return !supervisor::testing::process_alive(s.pid); }));
    // A second start of each sidecar shows both were started again after the failed switch.
    EXPECT_TRUE(wait_for_starts(2));
    EXPECT_TRUE(wait_for_starts(2, "http"));
    EXPECT_TRUE(supervisor::testing::process_alive(starts_of("serve").back().pid));
    // The intercept is recorded under the key "<config path>|docs".
    EXPECT_TRUE(wait_until([&] { return state_->intercepts.is_recorded(config.string() + "|docs"); }));
    // The closing flag is back to false, so the intercepts are no longer held as shutting down.
    EXPECT_FALSE(state_->intercepts.closing.load());
    EXPECT_NE(corvid::testing::read_file(config).find("127.0.0.1"), std::string::npos);
}

}  // namespace
}  // namespace corvid::lib
