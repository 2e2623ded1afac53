#pragma once

// The set-up hook: everything the program prepares once its window exists,
// in a fixed order. The steps are handed in, so the order is testable
// without a display, a sidecar or an update feed.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"

namespace corvid::lib {

// What reading the settings file gave: the record (the defaults when the
// file is missing or bad) and whether the file itself was good or missing.
template <class Settings>
struct SettingsAtSetup {
    Settings settings;
    // False when the file exists but could not be read or parsed. Such a
    // file must not switch start-with-OS off: the user's registration would
    // be lost without a word.
    bool trustworthy = true;
};

template <class Settings>
struct SetupSteps {
    std::function<void()> spawn_update_watcher;
    std::function<SettingsAtSetup<Settings>()> load_settings;
    bool has_window_icon = false;
    std::function<Result<void>()> build_tray;
    // None when the registration cannot be queried.
    std::function<std::optional<bool>()> start_with_os_enabled;
    std::function<void(bool enable)> set_start_with_os;
    std::function<void()> kill_sidecar_processes;
    // The supervisor's restart count to zero, then its stop flag cleared.
    std::function<void()> reset_supervisor;
    std::function<std::string()> new_auth_token;
    std::function<void(const std::string& token, std::uint16_t port)> store_sidecar_auth;
    std::function<void(const Settings&, const std::string& token)> start_sidecar_monitor;
    std::function<void()> spawn_intercept_restore;
};

// Only a tray that cannot be built makes set-up fail (the remaining steps
// are then skipped).
template <class Settings>
Result<void> setup_app(const SetupSteps<Settings>& steps) {
    steps.spawn_update_watcher();
    const SettingsAtSetup<Settings> loaded = steps.load_settings();
    const Settings& s = loaded.settings;
    if (steps.has_window_icon) {
        if (auto tray = steps.build_tray(); !tray) return tray;
    }
    if (loaded.trustworthy) {
        if (auto enabled = steps.start_with_os_enabled()) {
            if (s.start_with_os && !*enabled) steps.set_start_with_os(true);
            if (!s.start_with_os && *enabled) steps.set_start_with_os(false);
        }
    }
    steps.kill_sidecar_processes();
    steps.reset_supervisor();
    const std::string token = steps.new_auth_token();
    steps.store_sidecar_auth(token, s.ws_port);
    steps.start_sidecar_monitor(s, token);
    steps.spawn_intercept_restore();
    return {};
}

}  // namespace corvid::lib
