/*
 * Tests setup_app by handing it a SetupSteps whose every step appends a tag to one shared log,
 * then comparing that log with the expected sequence. A Recorder holds what the steps answer: the
 * loaded settings, the start-with-OS registration and whether the tray fails. Its steps() lambdas
 * capture this, so the Recorder must outlive the steps it builds. The tests cover the order of
 * steps, the start-with-OS reconciliation, a tray failure ending set-up early, and set-up without
 * a window icon.
 */
#include "lib/setup.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvid::lib {
namespace {

// Only the two fields setup_app reads; 8765 is the port the tests see unless they set another.
struct FakeSettings {
    std::uint16_t ws_port = 8765;
    bool start_with_os = false;
};

struct Recorder {
    std::vector<std::string> log;
    SettingsAtSetup<FakeSettings> loaded;
    // False means the query answers "not registered"; std::nullopt stands for a query that fails.
    std::optional<bool> registered = false;
    bool tray_fails = false;

    // Every lambda captures this, so the returned steps are only valid while this Recorder lives.
    SetupSteps<FakeSettings> steps() {
        SetupSteps<FakeSettings> s;
        s.spawn_update_watcher = [this] { log.push_back("updater"); };
        s.load_settings = [this] {
            log.push_back("settings");
            return loaded;
        };
        // On by default, so the tray step runs unless a test turns it off.
        s.has_window_icon = true;
        s.build_tray = [this]() -> Result<void> {
            log.push_back("tray");
            if (tray_fails) return make_error("no tray");
            return {};
        };
        s.start_with_os_enabled = [this] {
            log.push_back("query");
            return registered;
        };
        s.set_start_with_os = [this](bool on) { log.push_back(on ? "enable" : "disable"); };
        s.kill_sidecar_processes = [this] { log.push_back("kill"); };
        s.reset_supervisor = [this] { log.push_back("reset"); };
        s.new_auth_token = [this] {
            log.push_back("token");
            return std::string("t");
        };
        // The token and the port go into the log, so a test can see that the token from
        // new_auth_token and the port from the settings are the ones passed on.
        s.store_sidecar_auth = [this](const std::string& t, std::uint16_t port) {
            log.push_back("store " + t + " " + std::to_string(port));
        };
        s.start_sidecar_monitor = [this](const FakeSettings& st, const std::string& t) {
            log.push_back("monitor " + t + " " + std::to_string(st.ws_port));
        };
        s.spawn_intercept_restore = [this] { log.push_back("restore"); };
        return s;
    }
};

using Log = std::vector<std::string>;

TEST(SetupTest, StepsRunInOrder) {
    Recorder r;
    // 9999 differs from the default 8765, so "store t 9999" proves the loaded settings, not
    // defaults, reach the store and monitor steps.
    r.loaded.settings.ws_port = 9999;
    ASSERT_TRUE(setup_app(r.steps()));
    // No "enable" or "disable" appears: the wanted start_with_os (false) already matches the
    // registration (false).
    EXPECT_EQ(r.log, (Log{"updater", "settings", "tray", "query", "kill", "reset", "token", "store t 9999",
                          "monitor t 9999", "restore"}));
}

TEST(SetupTest, StartWithOsFollowsAGoodOrMissingFileOnly) {
    struct Case {
        const char* name;
        bool wanted;
        std::optional<bool> registered;
        bool trustworthy;
        std::vector<std::string> changes;
    };
    // For example "disable": wanted is false and registered is true, so set_start_with_os(false)
    // is called; in "corrupt_file_keeps_registration" trustworthy is false, so the query is never
    // made and nothing changes.
    const Case cases[] = {
        {"enable", true, false, true, {"enable"}},
        {"already_enabled_writes_nothing", true, true, true, {}},
        {"disable", false, true, true, {"disable"}},
        {"query_fails", false, std::nullopt, true, {}},
        {"corrupt_file_keeps_registration", false, true, false, {}},
    };
    for (const auto& c : cases) {
        Recorder r;
        r.loaded.settings.start_with_os = c.wanted;
        r.loaded.trustworthy = c.trustworthy;
        r.registered = c.registered;
        ASSERT_TRUE(setup_app(r.steps()));
        std::vector<std::string> changes;
        // Only the registration writes are compared; every other step is covered by
        // StepsRunInOrder.
        for (const auto& l : r.log)
            if (l == "enable" || l == "disable") changes.push_back(l);
        EXPECT_EQ(changes, c.changes) << c.name;
    }
}

TEST(SetupTest, ATrayFailureFailsSetUpAndSkipsTheRest) {
    Recorder r;
    r.tray_fails = true;
    auto result = setup_app(r.steps());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "no tray");
    // The log ends at "tray": the error is returned before any later step runs.
    EXPECT_EQ(r.log, (Log{"updater", "settings", "tray"}));
}

TEST(SetupTest, NoWindowIconMeansNoTray) {
    Recorder r;
    auto steps = r.steps();
    steps.has_window_icon = false;
    ASSERT_TRUE(setup_app(steps));
    // The tray step is never called when has_window_icon is false, and set-up still succeeds.
    EXPECT_EQ(std::count(r.log.begin(), r.log.end(), "tray"), 0);
}

}  // namespace
}  // namespace corvid::lib
