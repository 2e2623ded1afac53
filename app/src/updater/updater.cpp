/*
 * Runs the update watcher and the two update commands over an abstract Updater. watch_for_updates
 * builds a self-owning Watcher that waits through WatchSchedule::after, runs each check through
 * run_check and rearms itself, announcing a version only when AnnouncedVersion::store_if_new
 * reports it as new. check_for_updates and download_and_install_update turn one check's outcome
 * into a command answer; the install path stages first and only then calls the hooks that stop the
 * program and, after a failed switch, resume it. register_updater exposes both as registry
 * commands.
 */
#include "updater/updater.h"

#include <fmt/format.h>

#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>

namespace corvid::updater {

using registry::BodyResult;

// Only forwards; the time limit is enforced inside the updater's own check.
CheckOutcome check_update_with_timeout(Updater& updater, std::chrono::seconds limit) { return updater.check(limit); }

bool AnnouncedVersion::store_if_new(const std::string& version) {
    {
        // The inner scope drops the shared lock before the exclusive one is taken, since a
        // std::shared_mutex cannot be upgraded and this thread may not lock it exclusively while
        // holding it shared.
        std::shared_lock lock(mutex_);
        if (version_ && *version_ == version) return false;
    }
    std::unique_lock lock(mutex_);
    version_ = version;
    return true;
}

std::optional<std::string> AnnouncedVersion::get() const {
    std::shared_lock lock(mutex_);
    return version_;
}

AnnouncedVersion& last_announced_version() {
    // Built on first use and kept until the process exits.
    static AnnouncedVersion announced;
    return announced;
}

WatchSchedule loop_schedule(boost::asio::any_io_executor loop, std::function<void(std::function<void()>)> spawn) {
    WatchSchedule schedule;
    schedule.after = [loop](std::chrono::milliseconds delay, std::function<void()> then) {
        // The timer is shared with its own handler, which keeps it alive until the wait completes;
        // any error code, such as a cancelled wait, skips the function.
        auto timer = std::make_shared<boost::asio::steady_timer>(loop, delay);
        timer->async_wait([timer, then = std::move(then)](const boost::system::error_code& ec) {
            if (!ec) then();
        });
    };
    schedule.run_check = std::move(spawn);
    return schedule;
}

namespace {

// Owns itself: once watch_for_updates returns, the only references are the shared_from_this copies
// held by the pending wait or check, so it lives as long as that chain does.
struct Watcher : std::enable_shared_from_this<Watcher> {
    WatchContext context;
    WatchSchedule schedule;

    void wait(std::chrono::milliseconds delay) {
        // Each pass runs after, then run_check, then check_once, then arms the next wait, so the
        // interval counts from the end of a check: with a 3 s first delay and 5 s checks, checks
        // fall at 3 s, 43208 s and 86413 s.
        schedule.after(delay, [self = shared_from_this()] {
            self->schedule.run_check([self] {
                self->check_once();
                self->wait(self->schedule.interval);
            });
        });
    }

    void check_once() {
        // An early return here still leads to the next wait, because rearming is done by the
        // caller in wait.
        auto updater = context.updater();
        if (!updater) {
            context.log(fmt::format("Updater unavailable: {}", updater.error()));
            return;
        }
        CheckOutcome outcome = check_update_with_timeout(**updater, schedule.limit);
        // Each failure kind gets its own log line; NoUpdate matches no branch and logs nothing.
        if (auto* error = std::get_if<UpdaterError>(&outcome)) {
            context.log(fmt::format("Update check failed: {}", error->text));
        } else if (std::holds_alternative<TimedOut>(outcome)) {
            context.log(fmt::format("Update check timed out after {}s", schedule.limit.count()));
        } else if (auto* update = std::get_if<UpdateInfo>(&outcome)) {
            // Counted as announced once stored, whether or not a page heard it.
            if (context.announced->store_if_new(update->version) && context.emit)
                context.emit("update-available",
                             IpcJson{{"version", update->version}, {"notes", update->notes.value_or("")}});
        }
    }
};

std::string timed_out_text(std::chrono::seconds limit) {
    // The commands' time-out text; the watcher writes its own capitalised log line instead.
    return fmt::format("update check timed out after {}s", limit.count());
}

}  // namespace

void watch_for_updates(WatchContext context, WatchSchedule schedule) {
    auto watcher = std::make_shared<Watcher>();
    // A null announced pointer falls back to the process-wide record.
    if (!context.announced) context.announced = &last_announced_version();
    // Read before the schedule is moved into the watcher.
    const auto first = schedule.first_delay;
    watcher->context = std::move(context);
    watcher->schedule = std::move(schedule);
    // The first wait is armed last, after the watcher holds its context and schedule.
    watcher->wait(first);
}

UpdaterSource no_feed_source() {
    return []() -> Result<std::shared_ptr<Updater>> { return make_error(std::string(no_feed_text)); };
}

bool start_update_watcher(std::string_view feed_url, WatchContext context, WatchSchedule schedule) {
    // An empty address arms no timer; the log hook is optional, so the line is written only when
    // one is given.
    if (feed_url.empty()) {
        if (context.log) context.log(no_feed_text);
        return false;
    }
    watch_for_updates(std::move(context), std::move(schedule));
    return true;
}

Result<std::optional<std::string>> check_for_updates(const UpdaterSource& source, std::chrono::seconds limit) {
    auto updater = source();
    if (!updater) return make_error(updater.error());
    CheckOutcome outcome = check_update_with_timeout(**updater, limit);
    // The four outcomes map to a version, an empty optional for no update, the updater's text, or
    // the time-out text, which is the only case left at the final return.
    if (auto* update = std::get_if<UpdateInfo>(&outcome)) return std::optional<std::string>(update->version);
    if (std::holds_alternative<NoUpdate>(outcome)) return std::optional<std::string>();
    if (auto* error = std::get_if<UpdaterError>(&outcome)) return make_error(error->text);
    return make_error(timed_out_text(limit));
}

Result<void> download_and_install_update(const UpdaterSource& source, const InstallHooks& hooks) {
    auto updater = source();
    if (!updater) return make_error(updater.error());
    CheckOutcome outcome = check_update_with_timeout(**updater, hooks.limit);
    if (std::holds_alternative<NoUpdate>(outcome)) return make_error("No update available");
    if (auto* error = std::get_if<UpdaterError>(&outcome)) return make_error(error->text);
    if (std::holds_alternative<TimedOut>(outcome)) return make_error(timed_out_text(hooks.limit));
    // std::get cannot throw here, since the other three alternatives returned above.
    const UpdateInfo& update = std::get<UpdateInfo>(outcome);

    // Nothing is stopped until the new version is on disk and known good.
    if (auto able = (*updater)->can_update_itself(); !able) return able;
    // Staging downloads and verifies while the program still runs; a failure here returns before
    // any hook is called.
    auto staged = (*updater)->stage(update);
    if (!staged) return make_error(staged.error());

    // Each hook is optional; the sleep of stop_settle_delay comes between stopping and switching.
    if (hooks.stop_for_install) hooks.stop_for_install();
    if (hooks.sleep) hooks.sleep(stop_settle_delay);
    auto switched = (*updater)->switch_and_hand_over(**staged);
    if (!switched) {
        // Resume is called only after a failed switch, the one failure that follows a stop; the
        // switch's own error is then returned.
        if (hooks.resume_after_failed_install) hooks.resume_after_failed_install();
        return switched;
    }
    return {};
}

void register_updater(registry::CommandRegistry& registry, UpdaterSource source, InstallHooks hooks) {
    // The source and hooks are copied into the commands; no update answers JSON null, an update
    // its version string.
    registry.add("check_for_updates", {}, [source]() -> BodyResult {
        auto found = check_for_updates(source);
        if (!found) return make_error(found.error());
        if (!*found) return nlohmann::ordered_json(nullptr);
        return nlohmann::ordered_json(**found);
    });
    registry.add("download_and_install_update", {}, [source, hooks]() -> BodyResult {
        return registry::into_ipc_result(download_and_install_update(source, hooks));
    });
}

}  // namespace corvid::updater
