/*
 * Tests the serve supervisor through its public functions and the process-wide flags it shares. A
 * child whose behaviour install_fake sets up is started by start_sidecar_monitor or
 * start_serve_supervision. Each test then waits on sidecar_monitor_active, the recorded starts,
 * the diagnostic lines or the emitted events before checking them. The groups cover the restart
 * count and its threshold, a requested stop, a duplicate start, serve's command line, token
 * rotation, the port-held and store-unusable endings, saved port moves, reaping of ended children,
 * and when get_sidecar_auth hands out a token. Some tests set sidecar_stop_requested or
 * sidecar_restart_count themselves before acting, to put the supervisor in the state under test.
 */
#include "sidecar/supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "common/testing/fake_serve.h"
#include "common/testing/test_http_server.h"
#include "sidecar/sidecar_test_support.h"

namespace corvid::supervisor {
namespace {

using namespace std::chrono_literals;
using corvid::testing::FakeServe;
using corvid::testing::RecordedRequest;
using corvid::testing::TestHttpServer;
using testing::SidecarTest;

// Only ws_port and db_path are set. The default db makes most starts carry "--db /data/t.db";
// passing std::nullopt or "" is how ServeLine reaches the APPDATA fallback.
SidecarSettings settings_on(std::uint16_t port, std::optional<std::string> db = "/data/t.db") {
    SidecarSettings s;
    s.ws_port = port;
    s.db_path = std::move(db);
    return s;
}

// rfind with position 0 can only match at the start, so this is a prefix test. It drops the echoed
// "run N" lines, so a threshold case compares only the restart counts.
std::vector<std::string> terminated_lines(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (auto& l : lines)
        if (l.rfind("sidecar: terminated", 0) == 0) out.push_back(l);
    return out;
}

// With the default max_restarts of 3 there is one first start plus three restarts, 4 starts in
// all. The fourth failure writes no "terminated" line: it writes the max-restarts line with the
// last status.
TEST_F(SidecarTest, ASidecarThatExitsAtOnceIsRestartedThreeTimesThenReportedDead) {
    install_fake(exit_at_once);
    start_sidecar_monitor(context_, settings_on(9100), "t0");
    // The supervisor clears sidecar_monitor_active only when it ends, so this waits for it to give
    // up; a false result means it was still running when the wait ran out.
    ASSERT_TRUE(wait_until([] { return !sidecar_monitor_active.load(); }));

    EXPECT_EQ(starts().size(), 4u);
    const std::vector<std::string> expected = {
        "sidecar: run 1 starting",
        "sidecar: run 1 failing",
        "sidecar: terminated (restart 1/3)",
        "sidecar: run 2 starting",
        "sidecar: run 2 failing",
        "sidecar: terminated (restart 2/3)",
        "sidecar: run 3 starting",
        "sidecar: run 3 failing",
        "sidecar: terminated (restart 3/3)",
        "sidecar: run 4 starting",
        "sidecar: run 4 failing",
        "sidecar: max restarts (3) reached, last status: exit code 1, signal none",
    };
    // The expected vector fixes the order: each run's echoed standard error comes before that
    // run's termination line.
    EXPECT_EQ(lines(), expected);
    auto sent = events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, "sidecar-dead");
    // The event carries the reason and the status as separate fields, while the log line joins
    // them with ", last status: ".
    EXPECT_EQ(sent[0].second,
              (nlohmann::json{{"reason", "max restarts (3) reached"}, {"status", "exit code 1, signal none"}}));
    EXPECT_FALSE(sidecar_monitor_active.load());
}

// The entries of runs are what the injected clock reports between a spawn and its termination;
// past the end of the vector a run lasts 0.
struct ThresholdCase {
    const char* name;
    std::vector<std::chrono::nanoseconds> runs;  // the length of each run, in order
    std::vector<std::string> counts;             // the "restart N/3" of each termination
    friend void PrintTo(const ThresholdCase& c, std::ostream* os) { *os << c.name; }
};

class RestartThreshold : public SidecarTest, public ::testing::WithParamInterface<ThresholdCase> {};

// ExactlyAtTheThreshold: run 3 lasts exactly 60 s, which is not longer than the threshold, so the
// counts go 1, 2, 3 and then the supervisor gives up. JustOverTheThreshold: run 3 lasts 60 s + 1
// ns, so the count starts afresh and its termination is "restart 1". The counts then go 2, 3 and
// the sixth run ends it, giving 5 lines and 6 starts.
TEST_P(RestartThreshold, OnlyARunLongerThanTheThresholdStartsTheCountAfresh) {
    const ThresholdCase& c = GetParam();
    install_fake(exit_at_once);
    // The clock is read at each spawn and each termination: run k lasts
    // runs[k].
    auto calls = std::make_shared<std::atomic<int>>(0);
    // The counter sits behind a shared_ptr because the context and its copies share this callable,
    // which the loop thread calls.
    const auto base = std::chrono::steady_clock::time_point{} + 1000h;
    // This relies on the supervisor reading the clock exactly twice per run. Even calls are spawns
    // and odd calls are terminations; run k starts at base + k hours. Example: call 5 is run 2,
    // odd, so it returns base + 2h + runs[2]. An extra read would shift every later pair.
    context_.clock = [calls, base, runs = c.runs] {
        int call = calls->fetch_add(1);
        auto run = static_cast<std::size_t>(call / 2);
        auto start = base + run * 1h;
        if (call % 2 == 0) return start;
        return start + (run < runs.size() ? runs[run] : std::chrono::nanoseconds{0});
    };
    start_sidecar_monitor(context_, settings_on(9100), "t0");
    ASSERT_TRUE(wait_until([] { return !sidecar_monitor_active.load(); }));

    std::vector<std::string> expected;
    for (auto& n : c.counts) expected.push_back("sidecar: terminated (restart " + n + "/3)");
    EXPECT_EQ(terminated_lines(lines()), expected);
    EXPECT_EQ(starts().size(), c.counts.size() + 1);
    // Whatever the counts, the only event is the final sidecar-dead.
    EXPECT_EQ(events().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, RestartThreshold,
    ::testing::Values(ThresholdCase{"ExactlyAtTheThreshold", {0s, 0s, 60s, 0s}, {"1", "2", "3"}},
                      ThresholdCase{"JustOverTheThreshold", {0s, 0s, 60s + 1ns, 0s, 0s, 0s}, {"1", "2", "1", "2", "3"}},
                      ThresholdCase{"FirstRunLong", {61s, 0s, 0s, 0s}, {"1", "2", "3"}}),
    [](const auto& info) { return std::string(info.param.name); });

// stop_sidecar on the shared handle ends the child. The 300 ms sleep gives a wrong restart time to
// show up as a second start.
TEST_F(SidecarTest, StopSidecarEndsSupervisionWithoutARestart) {
    install_fake(serve_until_killed);
    start_sidecar_monitor(context_, settings_on(9100), "t0");
    ASSERT_TRUE(wait_for_starts(1));
    const pid_t pid = starts()[0].pid;
    stop_sidecar(*context_.handle);
    ASSERT_TRUE(wait_until([] { return !sidecar_monitor_active.load(); }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(starts().size(), 1u);
    EXPECT_FALSE(testing::process_alive(pid));
    // A requested stop writes nothing, not even a termination line, and emits no sidecar-dead.
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(sidecar_stop_requested.load());
}

// The second call's port 9200 and token t1 are ignored: only the duplicate line is written and the
// first child keeps running.
TEST_F(SidecarTest, ASecondStartOnlyWritesTheDuplicateLine) {
    install_fake(serve_until_killed);
    start_sidecar_monitor(context_, settings_on(9100), "t0");
    ASSERT_TRUE(wait_for_starts(1));
    start_sidecar_monitor(context_, settings_on(9200), "t1");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(lines(), std::vector<std::string>{"sidecar: monitor loop already active, skipping duplicate start"});
    EXPECT_EQ(starts().size(), 1u);
    EXPECT_TRUE(sidecar_monitor_active.load());
    EXPECT_TRUE(testing::process_alive(starts()[0].pid));
}

TEST_F(SidecarTest, AMissingSidecarGivesOneLineAndNoEvent) {
    // No install_fake here, so nothing sits at bin_/corvid-sidecar. A spawn failure gives one
    // line, no retry and no event, and the supervision still ends and clears its flag.
    start_sidecar_monitor(context_, settings_on(9100), "t0");
    ASSERT_TRUE(wait_until([] { return !sidecar_monitor_active.load(); }));
    EXPECT_EQ(lines(), std::vector<std::string>{"sidecar: failed to spawn: corvid-sidecar not found at " +
                                                (bin_ / "corvid-sidecar").string()});
    EXPECT_TRUE(events().empty());
}

// "<appdata>" in db_args is a placeholder that the test replaces with the path expected under
// APPDATA.
struct ServeLineCase {
    const char* name;
    std::optional<std::string> db_path;
    bool app_data_known;
    std::vector<std::string> db_args;  // after "serve --ws-port 9100"
    friend void PrintTo(const ServeLineCase& c, std::ostream* os) { *os << c.name; }
};

class ServeLine : public SidecarTest, public ::testing::WithParamInterface<ServeLineCase> {};

TEST_P(ServeLine, ArgumentsAndEnvironment) {
    const ServeLineCase& c = GetParam();
    const std::string appdata = data_.path().string();
    // The lookup answers APPDATA only when app_data_known and gives nothing for any other name.
    common::ScopedEnv env([&](std::string_view name) -> std::optional<std::string> {
        if (c.app_data_known && name == "APPDATA") return appdata;
        return std::nullopt;
    });
    install_fake(serve_until_killed);
    // The auth is stored with the same token the supervisor is given, as a caller of
    // start_sidecar_monitor is expected to have done.
    context_.auth->replace("the-token", 9100);
    start_sidecar_monitor(context_, settings_on(9100, c.db_path), "the-token");
    ASSERT_TRUE(wait_for_starts(1));
    stop_and_wait();

    const testing::Start s = starts().at(0);
    std::vector<std::string> expected = {"serve", "--ws-port", "9100"};
    for (auto a : c.db_args) {
        if (a == "<appdata>") a = appdata + "/dev.corvid.app/mcp-traces.db";
        expected.push_back(a);
    }
    EXPECT_EQ(s.args, expected);
    EXPECT_EQ(s.token, "the-token");
    EXPECT_EQ(s.parent_pid, std::to_string(::getpid()));
    EXPECT_EQ(s.relay_key, "<unset>");
    EXPECT_EQ(s.capture_secret, testing::capture_secret) << "serve keeps what a replay of our captures needs";
    // When the db path comes from APPDATA, the dev.corvid.app folder must already exist by the
    // time serve has started.
    if (c.app_data_known && !c.db_path) {
        EXPECT_TRUE(fs::is_directory(data_ / "dev.corvid.app"));
    }
}

// An empty db_path counts as absent and falls back to APPDATA. With neither a setting nor APPDATA,
// serve gets no --db at all.
INSTANTIATE_TEST_SUITE_P(
    DbPath, ServeLine,
    ::testing::Values(ServeLineCase{"FromSettings", "/data/t.db", true, {"--db", "/data/t.db"}},
                      ServeLineCase{"FromSettingsWithoutAppData", "/data/t.db", false, {"--db", "/data/t.db"}},
                      ServeLineCase{"InTheAppDataFolder", std::nullopt, true, {"--db", "<appdata>"}},
                      ServeLineCase{"EmptySettingIsAbsent", "", true, {"--db", "<appdata>"}},
                      ServeLineCase{"NoneAtAll", std::nullopt, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A 150 ms rotation period lets several rotations happen within a test's waits, instead of one an
// hour.
class Rotation : public SidecarTest {
protected:
    void SetUp() override {
        SidecarTest::SetUp();
        context_.timings.rotation_period = 150ms;
        install_fake(serve_until_killed);
    }
};

// A FakeServe that holds t0 listens on the port serve is given. The first rotation must send POST
// /rotate-token under t0, with a body whose only field is the new token. On acceptance SidecarAuth
// holds that token with the port unchanged.
TEST_F(Rotation, AnAcceptedRotationGoesToTheProvenServeAndARestartGetsATokenOfItsOwn) {
    FakeServe serve("t0");
    context_.auth->replace("t0", serve.port());
    start_sidecar_monitor(context_, settings_on(serve.port()), "t0");
    ASSERT_TRUE(wait_until([&] { return has_line("sidecar: auth token rotated"); }));
    // From here on each rotation is refused, so the supervisor keeps the rotated token and keeps
    // sending it.
    serve.set_status(403);  // later rotations fail, so the token stays put

    auto first = serve.requests().at(0);
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.target, "/rotate-token");
    EXPECT_EQ(first.token, "t0");
    auto body = nlohmann::json::parse(first.body);
    ASSERT_TRUE(body.is_object());
    EXPECT_EQ(body.size(), 1u);
    const std::string rotated = body.at("token").get<std::string>();
    EXPECT_TRUE(is_token_key(rotated));  // 64 lower-case hex characters
    EXPECT_EQ(context_.auth->snapshot().token, rotated);
    EXPECT_EQ(context_.auth->snapshot().port, serve.port());

    ASSERT_TRUE(wait_until([&] { return has_line("sidecar: token rotation failed, keeping current token"); }));
    EXPECT_EQ(serve.requests().back().token, rotated);
    EXPECT_EQ(context_.auth->snapshot().token, rotated);

    // kill -9: the supervisor restarts it with a token of its own, which a
    // listener that knew the old one cannot prove it holds. (The stand-in
    // writes its start down on its own time, which may come after the
    // rotation on a busy machine.)
    ASSERT_TRUE(wait_for_starts(1));
    // After the SIGKILL the restart must not reuse the rotated token: each spawn gets a fresh one,
    // and SidecarAuth switches to it.
    ASSERT_EQ(::kill(starts().at(0).pid, SIGKILL), 0);
    ASSERT_TRUE(wait_for_starts(2));
    const std::string respawned = starts().at(1).token;
    EXPECT_TRUE(is_token_key(respawned));
    EXPECT_NE(respawned, rotated);
    EXPECT_EQ(context_.auth->snapshot().token, respawned);
    EXPECT_TRUE(has_line("sidecar: terminated (restart 1/3)"));
    // The rotations go on with the new serve's token.
    serve.set_token(respawned);
    serve.set_status(200);
    ASSERT_TRUE(wait_until([&] {
        auto seen = serve.requests();
        return !seen.empty() && seen.back().token == respawned;
    }));
}

TEST_F(Rotation, RefusedOrUnreachableKeepsTheToken) {
    const std::string token = testing::test_key;
    struct Case {
        const char* what;
        bool listening, proves;
    } cases[] = {
        {"serve answers 403", true, true},
        {"a listener that cannot prove it is serve", true, false},
        {"no listener", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<FakeServe> serve;
        // The no-listener case uses a free local port, so the rotation's request cannot connect.
        std::uint16_t port = corvid::testing::unused_local_port();
        if (c.listening) {
            serve.emplace(token, c.proves);
            serve->set_status(403);
            port = serve->port();
        }
        {
            std::lock_guard lock(mutex_);
            // Lines from the previous case are cleared under the same mutex the recorders use, so
            // has_line sees only this case's output.
            lines_.clear();
        }
        // The previous case's stop left the stop flag set. It is cleared before the new start, as
        // start_serve_supervision does.
        sidecar_stop_requested.store(false);
        context_.auth->replace(token, port);
        start_sidecar_monitor(context_, settings_on(port), token);
        ASSERT_TRUE(wait_until([&] { return has_line("sidecar: token rotation failed, keeping current token"); }));
        EXPECT_EQ(context_.auth->snapshot().token, token);
        EXPECT_FALSE(has_line("sidecar: auth token rotated"));
        // A serve that proves itself receives the rotation request under the current token. A
        // listener that cannot prove itself is only asked for /token-proof and never gets the
        // token in any bytes.
        if (serve && c.proves) {
            EXPECT_EQ(serve->requests().at(0).token, token);
        } else if (serve) {
            // Asked to prove itself, again and again, and never shown the token.
            EXPECT_TRUE(serve->requests().empty());
            EXPECT_NE(serve->bytes().find("/token-proof"), std::string::npos);
            EXPECT_EQ(serve->bytes().find(token), std::string::npos);
        }
        stop_and_wait();
    }
}

TEST_F(Rotation, ATokenReplacedMeanwhileEndsTheRotationSilently) {
    // This server answers 200 to anything but is never asked: SidecarAuth already holds "newer"
    // while the supervisor started with t0. The rotation ends without a request or a line.
    TestHttpServer server([](const RecordedRequest&) { return corvid::testing::reply(200); });
    context_.auth->replace("newer", server.port());
    start_sidecar_monitor(context_, settings_on(server.port()), "t0");
    ASSERT_TRUE(wait_for_starts(1));
    // 600 ms covers about four 150 ms rotation periods.
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(context_.auth->snapshot().token, "newer");
}

// ---- a port held by another program

struct PortLineCase {
    // port is the value port_in_use_line must return for line, or none.
    const char* line;
    std::optional<std::uint16_t> port;
};

// Only the exact whole line is accepted, with a decimal port from 1 to 65535 and no leading zero.
// A trailing period, any prefix, 0, 65536, an empty or non-digit port and the empty line all give
// none.
TEST(PortInUse, TheReasonAndTheLineThatCarriesIt) {
    EXPECT_EQ(port_in_use_text(8765), "port 8765 is in use by another program");
    const PortLineCase cases[] = {
        {"port 8765 is in use by another program", 8765},
        {"port 1 is in use by another program", 1},
        {"port 65535 is in use by another program", 65535},
        {"port 65536 is in use by another program", std::nullopt},
        {"port 0 is in use by another program", std::nullopt},
        {"port 08765 is in use by another program", std::nullopt},
        {"port 87a5 is in use by another program", std::nullopt},
        {"port  is in use by another program", std::nullopt},
        {"port 8765 is in use by another program.", std::nullopt},
        {"listening: port 8765 is in use by another program", std::nullopt},
        {"cannot listen on 127.0.0.1:8765: Address already in use", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(port_in_use_line(c.line), c.port) << c.line;
}

struct BusyPortCase {
    // behaviour is what install_fake runs as the child, here shell commands. starts is the number
    // of spawns expected before supervision ends.
    const char* name;
    const char* behaviour;
    std::size_t starts;
    std::string reason;
    friend void PrintTo(const BusyPortCase& c, std::ostream* os) { *os << c.name; }
};

class BusyPort : public SidecarTest, public ::testing::WithParamInterface<BusyPortCase> {};

// Only a line naming this serve's own port, 9100, ends the supervision after one start with the
// port reason. A line about another port, or any other listen failure, takes the normal restarts:
// 4 starts and "max restarts (3) reached".
TEST_P(BusyPort, ServeThatCannotHaveItsPortIsReportedAtOnceWithThePort) {
    const BusyPortCase& c = GetParam();
    install_fake(c.behaviour);
    start_sidecar_monitor(context_, settings_on(9100), "t0");
    ASSERT_TRUE(wait_until([] { return !sidecar_monitor_active.load(); }));
    EXPECT_EQ(starts().size(), c.starts);
    auto sent = events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, "sidecar-dead");
    EXPECT_EQ(sent[0].second, (nlohmann::json{{"reason", c.reason}, {"status", "exit code 1, signal none"}}));
    EXPECT_TRUE(has_line("sidecar: " + c.reason + ", last status: exit code 1, signal none"));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, BusyPort,
    ::testing::Values(BusyPortCase{"OwnPort",
                                   "echo 'cannot listen on 127.0.0.1:9100: Address already in use' >&2;"
                                   "echo 'port 9100 is in use by another program' >&2; exit 1",
                                   1, "port 9100 is in use by another program"},
                      // Another port's line (a child of its own, say) is not this serve's reason.
                      BusyPortCase{"AnotherPort", "echo 'port 9101 is in use by another program' >&2; exit 1", 4,
                                   "max restarts (3) reached"},
                      BusyPortCase{"OtherFailure",
                                   "echo 'cannot listen on 127.0.0.1:9100: Permission denied' >&2; exit 1", 4,
                                   "max restarts (3) reached"}),
    [](const auto& info) { return std::string(info.param.name); });

// A serve whose trace store cannot be used says so and exits with its own
// code: it is not started again, the page is told serve's line (not the
// restarts, nor a port holder), and a page that loads later still hears it.
TEST_F(SidecarTest, AStoreThatCannotBeUsedIsReportedAtOnceWithServesLine) {
    // The child writes serve's store line and exits with
    // sidecar_protocol::store_unusable_exit_code. The test expects one start and that line as the
    // reason.
    install_fake(fmt::format("echo 'trace store /data/t.db: file is not a database' >&2; exit {}",
                             sidecar_protocol::store_unusable_exit_code));
    start_sidecar_monitor(context_, settings_on(9100), "t0");
    ASSERT_TRUE(wait_until([] { return !sidecar_monitor_active.load(); }));
    EXPECT_EQ(starts().size(), 1u);
    const std::string reason = "trace store /data/t.db: file is not a database";
    auto sent = events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, "sidecar-dead");
    EXPECT_EQ(sent[0].second, (nlohmann::json{{"reason", reason}, {"status", "exit code 3, signal none"}}));
    EXPECT_TRUE(has_line("sidecar: " + reason + ", last status: exit code 3, signal none"));
    // The reason stays in get_sidecar_auth's "stopped" field, so a page that loads later still
    // sees it.
    EXPECT_EQ(get_sidecar_auth(context_)->value("stopped", ""), reason);
    // Once a serve proves itself the reason is over.
    const auto now = context_.auth->snapshot();
    // Marking the current token and port proven is what removes "stopped".
    ASSERT_TRUE(context_.auth->mark_proven(now.token, now.port));
    EXPECT_FALSE(get_sidecar_auth(context_)->contains("stopped"));
}

// ---- a saved new port

struct PortChangeCase {
    // serving is the port serve was last started on; saved is the port in the saved settings.
    bool stop_requested;
    std::uint16_t serving, saved;
    bool changed;
};

// Only "no stop requested" together with a different port moves serve. With a stop requested the
// saved port is left to stop_proxy, even when it differs.
TEST(PortChange, OnlyANewPortWhileServeModeIsWantedMovesServe) {
    const PortChangeCase cases[] = {
        {false, 8765, 8765, false},
        {false, 8765, 9000, true},
        {true, 8765, 9000, false},  // proxy mode, the exit: stop_proxy reads the saved port
        {true, 8765, 8765, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(serve_port_changed(c.stop_requested, c.serving, c.saved), c.changed)
            << c.stop_requested << " " << c.serving << " " << c.saved;
}

TEST_F(SidecarTest, ASavedNewPortStartsServeThereWithAFreshCountAndToken) {
    install_fake(serve_until_killed);
    std::vector<std::uint16_t> told;  // the loop thread does not tell: the save's own does
    // The save's own thread calls serve_port_moved, so this vector needs no lock. serve_started
    // runs off the loop and is guarded by a mutex.
    context_.serve_port_moved = [&told](std::uint16_t port) { told.push_back(port); };
    // The relays that nobody tells read it from the file each start writes.
    std::mutex started_mutex;
    std::vector<std::uint16_t> started;
    context_.serve_started = [&](std::uint16_t port) {
        std::lock_guard lock(started_mutex);
        started.push_back(port);
    };
    start_serve_supervision(context_, settings_on(9100));
    ASSERT_TRUE(wait_for_starts(1));
    const testing::Start first = starts()[0];
    // Setting a count of 2, as after two crashes, lets the test check that the move starts the
    // count afresh at 0.
    sidecar_restart_count.store(2);  // as after two crashes

    // A save with the port already in use changes nothing and starts nothing.
    EXPECT_FALSE(follow_saved_port(context_, settings_on(9100)));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(starts().size(), 1u);

    EXPECT_TRUE(follow_saved_port(context_, settings_on(9200, "/data/u.db")));
    // The page's next get_sidecar_auth dials the new port at once.
    const auto auth = context_.auth->snapshot();
    EXPECT_EQ(auth.port, 9200);
    EXPECT_NE(auth.token, first.token);
    ASSERT_TRUE(wait_for_starts(2));
    const testing::Start second = starts()[1];
    // The new start takes every setting from this save, including its db path, not only the port.
    EXPECT_EQ(second.args, (std::vector<std::string>{"serve", "--ws-port", "9200", "--db", "/data/u.db"}));
    EXPECT_EQ(second.token, auth.token);
    EXPECT_TRUE(wait_until([&] { return !testing::process_alive(first.pid); }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(starts().size(), 2u);
    EXPECT_TRUE(testing::process_alive(second.pid));
    EXPECT_TRUE(sidecar_monitor_active.load());
    EXPECT_EQ(sidecar_restart_count.load(), 0u);
    // Ending the old serve is not a crash: it writes no termination line and emits no event, and
    // the only line is the restart notice.
    EXPECT_EQ(lines(), std::vector<std::string>{"sidecar: restarting on port 9200"});
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(wait_until([] { return testing::zombie_children().empty(); }));
    EXPECT_EQ(told, std::vector<std::uint16_t>{9200}) << "the back end's intercepts follow serve";
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard lock(started_mutex);
        return started == std::vector<std::uint16_t>{9100, 9200};
    }));
    // The supervision outlives this test body, and these callbacks refer to its locals, so they
    // are emptied before the locals go.
    context_.serve_port_moved = {};
    context_.serve_started = {};
}

TEST_F(SidecarTest, AfterTheRestartsRanOutASavedNewPortBringsServeBack) {
    // After four failing starts the supervision has ended with sidecar-dead but without a stop
    // request. A saved new port therefore still counts as a change and starts serve again as the
    // fifth start.
    install_fake(exit_at_once);
    start_serve_supervision(context_, settings_on(9100));
    ASSERT_TRUE(wait_until([] { return !sidecar_monitor_active.load(); }));
    ASSERT_EQ(events().size(), 1u);

    install_fake(serve_until_killed);
    EXPECT_TRUE(follow_saved_port(context_, settings_on(9200)));
    ASSERT_TRUE(wait_for_starts(5));
    const testing::Start back = starts()[4];
    EXPECT_EQ(back.args.at(2), "9200");
    EXPECT_TRUE(wait_until([] { return sidecar_monitor_active.load(); }));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(testing::process_alive(back.pid));
    EXPECT_EQ(starts().size(), 5u);
}

// A stop sets sidecar_stop_requested, so the later save returns false. Neither the port in
// SidecarAuth nor the number of starts changes.
TEST_F(SidecarTest, ServeStoppedOnPurposeIsNotMovedByASave) {
    install_fake(serve_until_killed);
    start_serve_supervision(context_, settings_on(9100));
    ASSERT_TRUE(wait_for_starts(1));
    stop_and_wait();
    EXPECT_FALSE(follow_saved_port(context_, settings_on(9200)));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(starts().size(), 1u);
    EXPECT_EQ(context_.auth->snapshot().port, 9100);
}

// The second save cancels the first save's pending start, so exactly one serve is left, on 9300.
// Its spawn token matches SidecarAuth.
TEST_F(SidecarTest, TwoSavesInARowLeaveOneServeOnTheLastPort) {
    install_fake(serve_until_killed);
    start_serve_supervision(context_, settings_on(9100));
    ASSERT_TRUE(wait_for_starts(1));
    EXPECT_TRUE(follow_saved_port(context_, settings_on(9200)));
    EXPECT_TRUE(follow_saved_port(context_, settings_on(9300)));
    ASSERT_TRUE(wait_until([&] {
        auto s = starts();
        return s.back().args.at(2) == "9300" && testing::process_alive(s.back().pid);
    }));
    std::this_thread::sleep_for(400ms);
    std::size_t alive = 0;
    for (auto& s : starts()) alive += testing::process_alive(s.pid) ? 1 : 0;
    EXPECT_EQ(alive, 1u);
    EXPECT_EQ(starts().back().args.at(2), "9300");
    EXPECT_EQ(context_.auth->snapshot().port, 9300);
    EXPECT_EQ(starts().back().token, context_.auth->snapshot().token);
}

// ---- every ended serve is reaped

TEST_F(SidecarTest, NoZombieIsLeftWhenTheRestartsRunOut) {
    // Each child that ends must be waited for. Both zombie checks allow 5 s because reaping may
    // lag behind the flag being cleared.
    install_fake(exit_at_once);
    start_sidecar_monitor(context_, settings_on(9100), "t0");
    ASSERT_TRUE(wait_until([] { return !sidecar_monitor_active.load(); }));
    EXPECT_TRUE(wait_until([] { return testing::zombie_children().empty(); }, 5s))
        << "zombies: " << testing::zombie_children().size();
}

// Kills 1 to 3 use the three restarts and kill 4 ends the supervision, which emits one
// sidecar-dead.
TEST_F(SidecarTest, NoZombieIsLeftAfterFourKillsOfServe) {
    install_fake(serve_until_killed);
    start_sidecar_monitor(context_, settings_on(9100), "t0");
    for (std::size_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(wait_for_starts(i + 1));
        ::kill(starts()[i].pid, SIGKILL);
    }
    ASSERT_TRUE(wait_until([] { return !sidecar_monitor_active.load(); }));
    EXPECT_EQ(events().size(), 1u);
    EXPECT_TRUE(wait_until([] { return testing::zombie_children().empty(); }, 5s))
        << "zombies: " << testing::zombie_children().size();
}

TEST(SidecarAuthCommand, HandsOutTheTokenOnlyOnceItsServeProvedItself) {
    SidecarContext context;
    // A default SidecarContext reports port 8765 with an empty token, since nothing has been
    // proven.
    EXPECT_EQ(get_sidecar_auth(context)->dump(), R"({"port":8765,"token":""})");
    context.auth->replace("abc", 9000);
    EXPECT_EQ(get_sidecar_auth(context)->dump(), R"({"port":9000,"token":""})");
    // A proof for another token or port (an earlier spawn's) counts for nothing.
    EXPECT_FALSE(context.auth->mark_proven("older", 9000));
    EXPECT_FALSE(context.auth->mark_proven("abc", 9001));
    EXPECT_EQ(get_sidecar_auth(context)->dump(), R"({"port":9000,"token":""})");
    EXPECT_TRUE(context.auth->mark_proven("abc", 9000));
    EXPECT_EQ(get_sidecar_auth(context)->dump(), R"({"port":9000,"token":"abc"})");
    // A rotation keeps the proof (the same serve took the new token); a new
    // spawn or a new port does not.
    EXPECT_TRUE(context.auth->replace_token_if("abc", "abd"));
    EXPECT_EQ(get_sidecar_auth(context)->dump(), R"({"port":9000,"token":"abd"})");
    // Changing only the port also withdraws the proof, because the proof was for the old port.
    context.auth->set_port(9002);
    EXPECT_EQ(get_sidecar_auth(context)->dump(), R"({"port":9002,"token":""})");
    context.auth->replace("def", 9000);
    EXPECT_EQ(get_sidecar_auth(context)->dump(), R"({"port":9000,"token":""})");
}

TEST_F(SidecarTest, EachSpawnHasATokenOfItsOwnThatThePageGetsOnlyOnceItsServeProvedIt) {
    install_fake(serve_until_killed);
    // An empty token means this listener on serve's port cannot prove it holds any token yet. The
    // spawned child gets the port but does not answer the proof.
    FakeServe serve("");  // on serve's port: proves under no token of ours yet
    // Where the capture processes nobody tells look for serve: told at each start.
    std::mutex started_mutex;
    std::vector<std::uint16_t> started;
    auto started_ports = [&] {
        std::lock_guard lock(started_mutex);
        return started;
    };
    context_.serve_started = [&](std::uint16_t port) {
        std::lock_guard lock(started_mutex);
        started.push_back(port);
    };
    start_serve_supervision(context_, settings_on(serve.port()));
    ASSERT_TRUE(wait_for_starts(1));
    const std::string first = starts().at(0).token;
    EXPECT_TRUE(is_token_key(first));
    EXPECT_EQ(context_.auth->snapshot().token, first);
    const std::string held = fmt::format("port {} is held by a program that is not Corvid's serve", serve.port());
    // The unproven line, and the sidecar-unproven event checked below, come once per spawn. The
    // proof keeps being asked for meanwhile, without the token ever being sent to the listener.
    ASSERT_TRUE(wait_until([&] { return has_line("sidecar: " + held + "; its token is kept from it"); }));
    EXPECT_EQ(get_sidecar_auth(context_)->at("token"), "");
    EXPECT_EQ(serve.bytes().find(first), std::string::npos);
    EXPECT_TRUE(wait_until([&] { return started_ports() == std::vector<std::uint16_t>{serve.port()}; }));
    {
        auto seen = events();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].first, sidecar_unproven_event);
        EXPECT_EQ(seen[0].second, (nlohmann::json{{"reason", held}, {"port", serve.port()}}));
    }

    // The listener turns out to hold the token (serve bound at last): the
    // page is told, and gets it.
    serve.set_token(first);
    ASSERT_TRUE(wait_until([&] { return get_sidecar_auth(context_)->at("token") == first; }));
    ASSERT_TRUE(wait_until([&] { return events().size() == 2; }));
    EXPECT_EQ(events()[1].first, sidecar_ready_event);
    EXPECT_EQ(events()[1].second, (nlohmann::json{{"port", serve.port()}}));

    // A crash: the next spawn has a fresh token, not handed out before its
    // own proof, which the listener that knew the first cannot give.
    ASSERT_EQ(::kill(starts().at(0).pid, SIGKILL), 0);
    ASSERT_TRUE(wait_for_starts(2));
    const std::string second = starts().at(1).token;
    EXPECT_TRUE(is_token_key(second));
    EXPECT_NE(second, first);
    EXPECT_EQ(context_.auth->snapshot().token, second);
    ASSERT_TRUE(wait_until([&] { return events().size() == 3; }));
    EXPECT_EQ(events()[2].first, sidecar_unproven_event);
    EXPECT_EQ(get_sidecar_auth(context_)->at("token"), "");
    EXPECT_EQ(serve.bytes().find(second), std::string::npos);
    EXPECT_TRUE(wait_until([&] { return started_ports().size() == 2; }));
    EXPECT_EQ(started_ports().back(), serve.port());
    context_.serve_started = {};
}

// A proven serve that crashes with no restart left: the page gets no token
// (the dead serve's is of no use to it) and hears why serve stopped.
TEST_F(SidecarTest, AfterTheRestartsRanOutThePageGetsNoTokenOfTheDeadServe) {
    // With max_restarts at 0 the first crash ends the supervision. The token that was already
    // proven is withdrawn, and "stopped" gives "max restarts (0) reached".
    context_.timings.max_restarts = 0;
    install_fake(serve_until_killed);
    FakeServe serve("");
    start_serve_supervision(context_, settings_on(serve.port()));
    ASSERT_TRUE(wait_for_starts(1));
    const std::string token = starts().at(0).token;
    serve.set_token(token);
    ASSERT_TRUE(wait_until([&] { return get_sidecar_auth(context_)->at("token") == token; }));

    ASSERT_EQ(::kill(starts().at(0).pid, SIGKILL), 0);
    ASSERT_TRUE(wait_until([] { return !sidecar_monitor_active.load(); }));
    const auto reply = *get_sidecar_auth(context_);
    EXPECT_EQ(reply.at("token"), "");
    EXPECT_EQ(reply.value("stopped", ""), "max restarts (0) reached");
}

TEST(TerminationStatus, CodeAndSignal) {
    // An absent code or signal is written as "none".
    EXPECT_EQ(termination_status_text(1, std::nullopt), "exit code 1, signal none");
    EXPECT_EQ(termination_status_text(std::nullopt, 9), "exit code none, signal 9");
}

}  // namespace
}  // namespace corvid::supervisor
