#pragma once

// Self-update: the watcher that asks the update feed shortly after start-up
// and then twice a day and announces each new version once with
// `update-available`, and the two commands that check and install on
// demand.
//
// The updater (feed, download, signature check, installation) is behind
// `Updater`, the timers behind `WatchSchedule` and the page behind an
// emitter, so the watcher's timing and the commands' order of steps are
// testable with a fake feed and a fake clock.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "common/result.h"
#include "registry/command_registry.h"
#include "registry/ipc.h"

namespace corvid::updater {

using namespace std::chrono_literals;

// The first check after the watcher starts, the pause after each check
// (whatever its outcome), the limit of one check, and the wait between
// stopping the sidecars and switching versions.
inline constexpr std::chrono::milliseconds first_check_delay = 3s;
inline constexpr std::chrono::milliseconds check_interval = 43200s;
inline constexpr std::chrono::seconds check_time_limit = 15s;
inline constexpr std::chrono::milliseconds stop_settle_delay = 750ms;

// A newer version offered by the feed.
struct UpdateInfo {
    std::string version;
    std::optional<std::string> notes;
    // The artefact and its signature (the base64 form of the .minisig text).
    std::string url;
    std::string signature;
};

struct NoUpdate {};
struct UpdaterError {
    std::string text;
};
struct TimedOut {};

// The four outcomes of one check.
using CheckOutcome = std::variant<UpdateInfo, NoUpdate, UpdaterError, TimedOut>;

// An update downloaded, verified and unpacked beside the running version:
// nothing has been stopped yet, and dropping it removes what was unpacked.
class StagedUpdate {
public:
    virtual ~StagedUpdate() = default;
};

class Updater {
public:
    virtual ~Updater() = default;
    // One request to the feed, limited by `limit` inside the request itself
    // (no thread is left behind when it expires).
    virtual CheckOutcome check(std::chrono::seconds limit) = 0;
    // Download, signature check and unpacking; stops nothing. Fails with a
    // text such as "Download request failed with status: 404".
    virtual Result<std::unique_ptr<StagedUpdate>> stage(const UpdateInfo& update) = 0;
    // Switches to the staged version and hands over to it; on success the
    // process ends. A failure has put the previous version back.
    virtual Result<void> switch_and_hand_over(StagedUpdate& staged) = 0;
    // Whether this installation can replace itself; the text says why not.
    virtual Result<void> can_update_itself() { return {}; }
};

// Obtains the updater, or fails with a text ("Updater unavailable: {}" in
// the watcher's log).
using UpdaterSource = std::function<Result<std::shared_ptr<Updater>>()>;

// The updater's check with the 15 s limit.
CheckOutcome check_update_with_timeout(Updater& updater, std::chrono::seconds limit = check_time_limit);

// The version of the most recent `update-available` event: compared under
// a shared lock, stored under an exclusive one, never both at once.
class AnnouncedVersion {
public:
    // True (and the version stored) when `version` differs from the last
    // one announced.
    bool store_if_new(const std::string& version);
    std::optional<std::string> get() const;

private:
    mutable std::shared_mutex mutex_;
    std::optional<std::string> version_;
};

// The process-wide one the program's watcher uses.
AnnouncedVersion& last_announced_version();

// How the watcher waits and where its checks run: `after` runs a function
// once the delay has passed (a timer on the service loop; it must not
// block), `run_check` runs the check where it may block for its limit (the
// pool).
struct WatchSchedule {
    std::function<void(std::chrono::milliseconds delay, std::function<void()> then)> after;
    std::function<void(std::function<void()> work)> run_check;
    std::chrono::milliseconds first_delay = first_check_delay;
    std::chrono::milliseconds interval = check_interval;
    std::chrono::seconds limit = check_time_limit;
};

// A schedule whose timers are steady timers on `loop` and whose checks run
// through `spawn`.
WatchSchedule loop_schedule(boost::asio::any_io_executor loop, std::function<void(std::function<void()>)> spawn);

struct WatchContext {
    UpdaterSource updater;
    EventEmitter emit;
    std::function<void(std::string_view line)> log;
    AnnouncedVersion* announced = nullptr;  // the process-wide one when null
};

// Starts the watcher; it runs for as long as the schedule's loop does.
void watch_for_updates(WatchContext context, WatchSchedule schedule);

// A build without a feed address (the default for a build from source)
// asks no one: the watcher does not start, and the commands answer this.
inline constexpr std::string_view no_feed_text = "updates: no feed in this build";

// The source of a build without a feed: every request fails with
// no_feed_text.
UpdaterSource no_feed_source();

// The watcher when the build names a feed; otherwise the one line
// no_feed_text through `context.log` and nothing more. True when it
// started.
bool start_update_watcher(std::string_view feed_url, WatchContext context, WatchSchedule schedule);

// What `download_and_install_update` does around the updater.
struct InstallHooks {
    // Before the switch: the exit clean-up (every sidecar ended, the
    // intercepted client configurations put back).
    std::function<void()> stop_for_install;
    // After a failed switch: serve mode again and the intercepts re-applied.
    std::function<void()> resume_after_failed_install;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::chrono::seconds limit = check_time_limit;
};

// The commands' bodies.
Result<std::optional<std::string>> check_for_updates(const UpdaterSource& source,
                                                     std::chrono::seconds limit = check_time_limit);
Result<void> download_and_install_update(const UpdaterSource& source, const InstallHooks& hooks);

// check_for_updates, download_and_install_update.
void register_updater(registry::CommandRegistry& registry, UpdaterSource source, InstallHooks hooks);

}  // namespace corvid::updater
