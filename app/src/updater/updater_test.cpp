/*
 * Tests the watcher and the two commands against a fake clock and a fake updater. FakeClock's
 * schedule queues each timer instead of waiting and runs checks inline, so each fire() moves time
 * to the next due point, runs one check and leaves the watcher's next timer queued. FakeUpdater
 * replays a queue of outcomes, advances the clock by a set check duration and records when and
 * with what limit it was asked. It also logs its stage and switch steps, so the install tests can
 * compare their order with the hooks' stop, sleep and resume entries.
 */
#include "updater/updater.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <deque>
#include <string>
#include <vector>

namespace corvid::updater {
namespace {

// A feed that answers each check with the next of its outcomes (no update
// once they run out), and a clock that only moves when told.
struct FakeClock {
    // Moved only by fire() and by FakeUpdater::check; it starts at zero, so due times read as
    // offsets from the watcher's start.
    std::chrono::milliseconds now{0};
    struct Timer {
        std::chrono::milliseconds due;
        std::function<void()> then;
    };
    // Kept in the order scheduled, not sorted by due time; the watcher arms one timer at a time,
    // so the two orders agree.
    std::deque<Timer> timers;

    WatchSchedule schedule() {
        WatchSchedule s;
        s.after = [this](std::chrono::milliseconds delay, std::function<void()> then) {
            // Records when the function is due and returns at once, as the real timer must not
            // block.
            timers.push_back({now + delay, std::move(then)});
        };
        // Runs the check inline, so a single fire() covers the check and the arming of the next
        // timer.
        s.run_check = [](std::function<void()> work) { work(); };
        return s;
    }
    // Runs the next timer, the clock moved to its time.
    void fire() {
        // ASSERT_ returns from this void function, so firing with nothing queued fails the test
        // instead of reading an empty deque.
        ASSERT_FALSE(timers.empty());
        Timer t = std::move(timers.front());
        timers.pop_front();
        // The clock jumps to the due time before the function runs, so a check records that time.
        now = t.due;
        t.then();
    }
};

struct FakeUpdater : Updater {
    std::deque<CheckOutcome> outcomes;
    FakeClock* clock = nullptr;
    // Added to the clock during each check to stand for how long the request takes.
    std::chrono::milliseconds check_takes{0};
    std::vector<std::chrono::milliseconds> checked_at;
    std::vector<std::chrono::seconds> limits;
    Result<void> able;
    std::optional<std::string> stage_error, switch_error;
    // Shared with the install hooks, so one list shows the updater's and the hooks' steps in
    // order.
    std::vector<std::string>* log = nullptr;

    CheckOutcome check(std::chrono::seconds limit) override {
        limits.push_back(limit);
        // Without a clock only the limit is recorded.
        if (clock) {
            checked_at.push_back(clock->now);
            clock->now += check_takes;
        }
        // An exhausted queue answers NoUpdate, so extra fires stay quiet.
        if (outcomes.empty()) return NoUpdate{};
        CheckOutcome next = outcomes.front();
        outcomes.pop_front();
        return next;
    }
    Result<std::unique_ptr<StagedUpdate>> stage(const UpdateInfo& update) override {
        if (log) log->push_back("stage " + update.version);
        if (stage_error) return make_error(*stage_error);
        // A plain StagedUpdate is enough, since the fake switch never looks inside it.
        return std::unique_ptr<StagedUpdate>(std::make_unique<StagedUpdate>());
    }
    Result<void> switch_and_hand_over(StagedUpdate&) override {
        if (log) log->push_back("switch");
        if (switch_error) return make_error(*switch_error);
        return {};
    }
    // A default Result<void> succeeds, so installation is allowed unless a test sets an error.
    Result<void> can_update_itself() override { return able; }
};

UpdateInfo update(std::string version, std::optional<std::string> notes = std::nullopt) {
    // The address and signature are fixed; these tests read only the version and notes.
    return UpdateInfo{std::move(version), std::move(notes), "https://example.net/a.tar.gz", "sig"};
}

// A watcher over the fake feed and clock.
struct WatchRig {
    FakeClock clock;
    std::shared_ptr<FakeUpdater> feed = std::make_shared<FakeUpdater>();
    AnnouncedVersion announced;
    std::vector<IpcJson> events;
    std::vector<std::string> lines;
    // Set to false to make the source fail on its next call.
    bool updater_available = true;

    void start() {
        feed->clock = &clock;
        WatchContext c;
        // The source and the other hooks capture this, so the rig must outlive the queued timers;
        // each test keeps it for its whole run.
        c.updater = [this]() -> Result<std::shared_ptr<Updater>> {
            if (!updater_available) return make_error("no feed address");
            return std::shared_ptr<Updater>(feed);
        };
        c.emit = [this](const std::string& event, const IpcJson& payload) {
            // Any other event name fails the test.
            EXPECT_EQ(event, "update-available");
            events.push_back(payload);
        };
        c.log = [this](std::string_view line) { lines.emplace_back(line); };
        c.announced = &announced;
        watch_for_updates(std::move(c), clock.schedule());
    }
};

struct WatcherTest : ::testing::Test, WatchRig {};

TEST_F(WatcherTest, FirstCheckAfterThreeSecondsThenTwelveHoursAfterEachCheckEnds) {
    // With 5 s checks each check is 43200 s after the previous one ends, which gives the three
    // times compared below.
    feed->check_takes = 5s;
    start();
    // start() only queues the first timer.
    EXPECT_TRUE(feed->checked_at.empty());
    clock.fire();
    clock.fire();
    clock.fire();
    EXPECT_EQ(feed->checked_at, (std::vector<std::chrono::milliseconds>{3s, 3s + 5s + 43200s, 3s + 2 * (5s + 43200s)}));
    EXPECT_EQ(feed->limits.front(), 15s);
    // Always exactly one timer waiting: the watcher never ends.
    EXPECT_EQ(clock.timers.size(), 1u);
}

TEST_F(WatcherTest, AnnouncesOnlyAVersionThatDiffersFromTheLastAnnounced) {
    struct Case {
        std::vector<CheckOutcome> offered;
        std::vector<std::string> announced;
    };
    // Each case lists what the feed offers on successive checks and which of those versions are
    // announced.
    const std::vector<Case> cases = {
        {{update("0.4.0"), update("0.4.0")}, {"0.4.0"}},
        {{update("0.4.0"), update("0.4.1"), update("0.4.0")}, {"0.4.0", "0.4.1", "0.4.0"}},
        // What comes between two offers of one version does not make it new.
        {{update("0.4.0"), NoUpdate{}, UpdaterError{"down"}, TimedOut{}, update("0.4.0")}, {"0.4.0"}},
    };
    for (const auto& c : cases) {
        // A fresh rig per case, so no announced version carries over from the previous one.
        WatchRig t;
        t.feed->outcomes.assign(c.offered.begin(), c.offered.end());
        t.start();
        // One fire per offered outcome, each running exactly one check.
        for (std::size_t i = 0; i < c.offered.size(); ++i) t.clock.fire();
        std::vector<std::string> got;
        for (const auto& e : t.events) got.push_back(e.at("version"));
        EXPECT_EQ(got, c.announced);
        // The record ends on the last version announced.
        EXPECT_EQ(t.announced.get(), c.announced.back());
    }
}

TEST_F(WatcherTest, PayloadCarriesTheNotesOrAnEmptyText) {
    feed->outcomes = {update("0.4.0"), update("0.4.1", "Fixes")};
    start();
    clock.fire();
    clock.fire();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].dump(), R"({"version":"0.4.0","notes":""})");
    EXPECT_EQ(events[1].dump(), R"({"version":"0.4.1","notes":"Fixes"})");
}

TEST_F(WatcherTest, LogsEachFailureAndKeepsItsSchedule) {
    feed->outcomes = {UpdaterError{"feed answered 500"}, TimedOut{}, NoUpdate{}};
    start();
    // The three outcomes are an error, a time-out and no update; the last of them logs nothing.
    for (int i = 0; i < 3; ++i) clock.fire();
    // The fourth check then cannot obtain an updater.
    updater_available = false;
    clock.fire();
    EXPECT_EQ(lines,
              (std::vector<std::string>{"Update check failed: feed answered 500", "Update check timed out after 15s",
                                        "Updater unavailable: no feed address"}));
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(clock.timers.size(), 1u);
    // Checks take no time here, so the next due time is exactly the interval after the last fire.
    EXPECT_EQ(clock.timers.front().due, clock.now + 43200s);
}

TEST(CheckForUpdatesTest, AnswersTheVersionNullOrTheText) {
    struct Case {
        std::optional<CheckOutcome> outcome;  // none: the updater cannot be obtained
        std::string expected;
    };
    const std::vector<Case> cases = {
        {update("0.4.0", "n"), "0.4.0"},
        {NoUpdate{}, "null"},
        {UpdaterError{"bad feed"}, "error: bad feed"},
        {TimedOut{}, "error: update check timed out after 15s"},
        {std::nullopt, "error: no feed address"},
    };
    for (const auto& c : cases) {
        auto feed = std::make_shared<FakeUpdater>();
        if (c.outcome) feed->outcomes = {*c.outcome};
        // Captures by reference, used only within this iteration.
        UpdaterSource source = [&]() -> Result<std::shared_ptr<Updater>> {
            if (!c.outcome) return make_error("no feed address");
            return std::shared_ptr<Updater>(feed);
        };
        auto got = check_for_updates(source);
        // Errors print as "error: " and their text, no update as "null", an update as its version.
        std::string text = !got ? "error: " + got.error() : *got ? **got : "null";
        EXPECT_EQ(text, c.expected);
    }
}

struct InstallTest : ::testing::Test {
    std::shared_ptr<FakeUpdater> feed = std::make_shared<FakeUpdater>();
    std::vector<std::string> log;
    InstallHooks hooks;

    InstallTest() {
        feed->log = &log;
        // Each hook appends to the log shared with the fake updater.
        hooks.stop_for_install = [this] { log.push_back("stop"); };
        hooks.resume_after_failed_install = [this] { log.push_back("resume"); };
        hooks.sleep = [this](std::chrono::milliseconds d) { log.push_back(fmt::format("sleep {}", d.count())); };
    }
    std::string run() {
        // The source always hands out the same fake, so the outcomes queued for each case are used
        // in turn.
        auto done = download_and_install_update([this] { return Result<std::shared_ptr<Updater>>(feed); }, hooks);
        return done ? "ok" : done.error();
    }
};

TEST_F(InstallTest, FailuresBeforeTheNewVersionIsKnownGoodStopNothing) {
    struct Case {
        CheckOutcome outcome;
        std::optional<std::string> unable, stage_error;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {NoUpdate{}, {}, {}, "No update available"},
        {TimedOut{}, {}, {}, "update check timed out after 15s"},
        {UpdaterError{"feed has no linux-x86_64 entry"}, {}, {}, "feed has no linux-x86_64 entry"},
        {update("0.4.0"),
         "this installation cannot update itself (x); update it the way it was installed",
         {},
         "this installation cannot update itself (x); update it the way it was installed"},
        {update("0.4.0"), {}, "Download request failed with status: 404", "Download request failed with status: 404"},
    };
    // The same fixture serves every case, so the log, outcome, ability and staging error are reset
    // first.
    for (const auto& c : cases) {
        log.clear();
        feed->outcomes = {c.outcome};
        feed->able = c.unable ? Result<void>(make_error(*c.unable)) : Result<void>();
        feed->stage_error = c.stage_error;
        EXPECT_EQ(run(), c.expected);
        // rfind with position 0 tests a prefix: only stage entries may appear, never stop, sleep,
        // switch or resume.
        for (const auto& step : log) EXPECT_TRUE(step.rfind("stage", 0) == 0) << c.expected << ": " << step;
    }
}

TEST_F(InstallTest, StagesThenStopsWaitsAndSwitches) {
    feed->outcomes = {update("0.4.0")};
    EXPECT_EQ(run(), "ok");
    // 750 is stop_settle_delay in milliseconds, slept between stop and switch.
    EXPECT_EQ(log, (std::vector<std::string>{"stage 0.4.0", "stop", "sleep 750", "switch"}));
}

TEST_F(InstallTest, AFailedSwitchStartsCaptureAgainAndAnswersItsText) {
    feed->outcomes = {update("0.4.0")};
    feed->switch_error = "cannot switch: disk full";
    EXPECT_EQ(run(), "cannot switch: disk full");
    // Resume follows the failed switch, and the switch's text is answered unchanged.
    EXPECT_EQ(log, (std::vector<std::string>{"stage 0.4.0", "stop", "sleep 750", "switch", "resume"}));
}

TEST(NoFeedTest, NoWatcherOneLineAndTheCommandsSaySo) {
    FakeClock clock;
    std::vector<std::string> lines;
    WatchContext context;
    context.updater = [] { return Result<std::shared_ptr<Updater>>(std::make_shared<FakeUpdater>()); };
    context.log = [&](std::string_view line) { lines.emplace_back(line); };
    // The context is passed by value, so it is still whole for the second call.
    EXPECT_FALSE(start_update_watcher("", context, clock.schedule()));
    EXPECT_TRUE(clock.timers.empty()) << "nothing is ever asked";
    EXPECT_EQ(lines, std::vector<std::string>{"updates: no feed in this build"});

    // A build with a feed keeps its watcher.
    EXPECT_TRUE(start_update_watcher("https://feed.example/latest.json", context, clock.schedule()));
    // The started watcher has queued exactly its first check and logged nothing more.
    EXPECT_EQ(clock.timers.size(), 1u);
    EXPECT_EQ(lines.size(), 1u);

    auto checked = check_for_updates(no_feed_source());
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "updates: no feed in this build");
    std::vector<std::string> steps;
    InstallHooks hooks;
    hooks.stop_for_install = [&] { steps.push_back("stop"); };
    hooks.sleep = [&](std::chrono::milliseconds) { steps.push_back("sleep"); };
    // The failure comes from the source, before any hook is called.
    auto installed = download_and_install_update(no_feed_source(), hooks);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "updates: no feed in this build");
    EXPECT_TRUE(steps.empty()) << "nothing is stopped";
}

}  // namespace
}  // namespace corvid::updater
