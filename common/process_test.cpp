/*
 * Tests for spawning child processes: line events from `spawn`, raw bytes from
 * `run_to_completion`, killing and releasing a `Child`, `EventChannel`'s bound and listener, and
 * `spawn_detached`. Most children are `/bin/sh -c` scripts built with `sh`, and `collect` drains a
 * child's `EventChannel` into a `Collected` tally until the channel closes or a deadline passes.
 * Process state comes from `/proc/<pid>/stat`, where a zombie counts as ended. The memory tests
 * compare this process's resident size before and during a flood, against the 64 MiB queue bound
 * plus 32 MiB of slack.
 */
#include "common/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "common/paths.h"
#include "common/testing/test_support.h"

namespace corvid::common {
namespace {

using namespace std::chrono_literals;

// Runs the script through `/bin/sh -c`; env and cwd stay empty and every other field keeps its
// default.
Command sh(std::string script) { return Command{"/bin/sh", {"-c", std::move(script)}, {}, {}}; }

// Per-kind tallies of one child's events; `out_bytes` and `err_bytes` sum text sizes, so a refused
// line adds nothing.
struct Collected {
    std::vector<std::string> out, err, errors;
    std::optional<int> code, signal;
    int terminated = 0;
    bool closed = false;
    std::size_t out_bytes = 0, err_bytes = 0;
};

// Waits in 100 ms slices so the deadline is checked between waits. A none without `timed_out`
// means closed and empty, which is the only way `closed` becomes true; if the limit passes first,
// `closed` stays false and the tests that expect it fail.
Collected collect(EventChannel& events, std::chrono::milliseconds limit = 20s) {
    Collected c;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        bool timed_out = false;
        auto e = events.recv_for(100ms, &timed_out);
        if (!e) {
            if (timed_out) continue;
            c.closed = true;
            break;
        }
        switch (e->kind) {
            case ProcessEvent::Kind::Stdout:
                c.out_bytes += e->text.size();
                // A refused line has empty text, so it is recorded as a marker the expected
                // vectors can name.
                c.out.push_back(e->too_long ? "<too long>" : e->text);
                break;
            case ProcessEvent::Kind::Stderr:
                c.err_bytes += e->text.size();
                c.err.push_back(e->text);
                break;
            case ProcessEvent::Kind::Error: c.errors.push_back(e->text); break;
            case ProcessEvent::Kind::Terminated:
                // Counted rather than flagged so a test can check there was exactly one Terminated
                // event.
                ++c.terminated;
                c.code = e->code;
                c.signal = e->signal;
                break;
        }
    }
    return c;
}

struct LineCase {
    const char* name;
    std::string script;
    std::vector<std::string> out, err;
    int code;
    friend void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }
};

class SpawnLinesTest : public ::testing::TestWithParam<LineCase> {};

// A bare `\r` before `\n` is dropped, output without a final line break still comes as a last
// line, and stderr arrives as its own events.
TEST_P(SpawnLinesTest, DeliversLinesThenTerminatedThenCloses) {
    const auto& c = GetParam();
    auto spawned = spawn(sh(c.script));
    ASSERT_TRUE(spawned) << spawned.error();
    auto got = collect(*spawned->events);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.terminated, 1);
    EXPECT_EQ(got.code, c.code);
    EXPECT_FALSE(got.signal);
    EXPECT_TRUE(got.closed);
}

INSTANTIATE_TEST_SUITE_P(
    Process, SpawnLinesTest,
    ::testing::Values(
        LineCase{"mixed_line_endings", R"(printf "a\nb\r\n"; printf c >&2; exit 3)", {"a", "b"}, {"c"}, 3},
        LineCase{"unterminated_last_line", R"(printf "x\ny")", {"x", "y"}, {}, 0},
        LineCase{"empty_lines_kept", R"(printf "\n\nz\n")", {"", "", "z"}, {}, 0},
        LineCase{"no_output", "exit 0", {}, {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// With a bound of 10: "0123456789" (10 bytes) comes whole, "0123456789a" (11) is refused, a
// 20-byte line written in two pieces yields one refusal, not two, and a 9-byte line ending in CRLF
// comes whole without its CR.
TEST(ProcessTest, LinesOverTheBoundAreCutOrRefused) {
    struct Case {
        const char* script;
        bool refuse;
        std::vector<std::string> out;
    };
    const Case cases[] = {
        {R"(printf "0123456789\nab\n")", true, {"0123456789", "ab"}},
        {R"(printf "0123456789a\nab\n")", true, {"<too long>", "ab"}},
        {R"(printf "0123456789"; printf "0123456789\nab")", true, {"<too long>", "ab"}},
        {R"(printf "012345678\r\n")", true, {"012345678"}},
        {R"(printf "0123456789abcdefghijkl\nab\n")", false, {"0123456789", "abcdefghij", "kl", "ab"}},
    };
    // Without refusal the 22-byte line is cut into 10, 10 and 2 bytes, and the next line is
    // unaffected.
    for (const auto& c : cases) {
        Command command = sh(c.script);
        command.max_stdout_line_bytes = 10;
        command.refuse_long_lines = c.refuse;
        auto spawned = spawn(command);
        ASSERT_TRUE(spawned) << spawned.error();
        auto got = collect(*spawned->events);
        EXPECT_EQ(got.out, c.out) << c.script;
        EXPECT_EQ(got.code, 0) << c.script;
    }
    // Standard error keeps the default bound.
    Command err = sh("head -c 2000 /dev/zero | tr '\\0' e >&2");
    err.max_stdout_line_bytes = 10;
    err.refuse_long_lines = true;
    auto spawned = spawn(err);
    ASSERT_TRUE(spawned);
    EXPECT_EQ(collect(*spawned->events).err, std::vector<std::string>{std::string(2000, 'e')});
}

TEST(ProcessTest, ALineOverTheBoundIsToldOfBeforeItEnds) {
    // `exec` makes the sleep take over the shell's process, so the line stays open; the refusal
    // must come as soon as 13 bytes pass the bound of 10.
    Command command = sh("printf 0123456789abc; exec sleep 600");
    command.max_stdout_line_bytes = 10;
    command.refuse_long_lines = true;
    auto spawned = spawn(command);
    ASSERT_TRUE(spawned) << spawned.error();
    auto first = spawned->events->recv_for(30s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, ProcessEvent::Kind::Stdout);
    EXPECT_TRUE(first->too_long);
    // Ends the sleeping child so it is not left behind.
    spawned->child->kill_tree();
}

// Two megabytes on each stream at once: reading one stream to its end
// before the other would block for ever once the other pipe fills.
const char* both_streams_script =
    "(head -c 2097152 /dev/zero | tr '\\0' a) & (head -c 2097152 /dev/zero | tr '\\0' b >&2); wait";

// Neither stream ends a line, so each 2 MiB run is cut into pieces at the 1 MiB default; summing
// text sizes still gives 2097152 for each.
TEST(ProcessTest, LargeOutputOnBothStreamsSpawned) {
    auto spawned = spawn(sh(both_streams_script));
    ASSERT_TRUE(spawned) << spawned.error();
    auto got = collect(*spawned->events, 60s);
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.out_bytes, 2097152u);
    EXPECT_EQ(got.err_bytes, 2097152u);
    EXPECT_EQ(got.code, 0);
}

// Each stream stays under the 64 MiB cap, so all bytes come back unchanged.
TEST(ProcessTest, LargeOutputOnBothStreamsToCompletion) {
    auto output = run_to_completion(sh(both_streams_script));
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->stdout_bytes, std::string(2097152, 'a'));
    EXPECT_EQ(output->stderr_bytes, std::string(2097152, 'b'));
    EXPECT_EQ(output->code, 0);
}

TEST(ProcessTest, RunToCompletionKeepsBytesAndReadsDevNull) {
    // `cat` copies standard input, which is /dev/null, so it adds nothing; the CRLF survives
    // because this path returns raw bytes, not lines.
    auto output = run_to_completion(sh("printf 'x\\r\\n'; cat; printf e >&2; exit 4"));
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->stdout_bytes, "x\r\n");  // cat read nothing: stdin is /dev/null
    EXPECT_EQ(output->stderr_bytes, "e");
    EXPECT_EQ(output->code, 4);
}

TEST(ProcessTest, RunToCompletionTimeLimitKillsTheGroup) {
    // The 300 ms limit passes during `sleep 30`; the shell ends by SIGKILL and the line printed
    // before the limit is kept.
    auto output = run_to_completion(sh("echo started; sleep 30"), 300ms);
    ASSERT_TRUE(output) << output.error();
    EXPECT_TRUE(output->timed_out);
    EXPECT_EQ(output->signal, SIGKILL);
    EXPECT_EQ(output->stdout_bytes, "started\n");
}

TEST(ProcessTest, EnvironmentIsInheritedAndExtended) {
    ::setenv("CORVID_TEST_INHERITED", "yes", 1);
    // The variable set in this process reaches the child through inheritance, the other through
    // `env`; `pwd` shows `cwd` was applied.
    Command c = sh("echo \"$CORVID_TEST_INHERITED $CORVID_TEST_ADDED\"; pwd");
    c.env = {{"CORVID_TEST_ADDED", "added"}};
    c.cwd = "/tmp";
    auto output = run_to_completion(c);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->stdout_bytes, "yes added\n/tmp\n");
}

TEST(ProcessTest, ArgumentsReachTheProgramUntouched) {
    // A bare program name, looked up on PATH. No shell sees the arguments, so `$HOME`, quotes and
    // `;` arrive literally; printf reuses its format for each argument, and the empty one prints
    // as `[]`.
    Command c{"printf", {"[%s]", "a b", "$HOME", "'q'", ";", ""}, {}, {}};  // found on PATH
    auto output = run_to_completion(c);
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->stdout_bytes, "[a b][$HOME]['q'][;][]");
}

TEST(ProcessTest, AMissingProgramIsAnErrorText) {
    // A program that cannot be started makes `spawn` itself fail, with the system error text and
    // its number.
    auto spawned = spawn(Command{"/nonexistent/corvid-nothing", {}, {}, {}});
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error(), "No such file or directory (os error 2)");
}

TEST(ProcessTest, AReleasedChildEndsWhenItsInputCloses) {
    // `read` waits for input, so the shell ends only when the released handle closes its standard
    // input.
    auto spawned = spawn(sh("read x; exit 0"));
    ASSERT_TRUE(spawned);
    // A copy of the channel is kept so events can still be read after the handle is dropped.
    auto events = spawned->events;
    spawned->child.reset();  // release, not kill
    auto got = collect(*events, 10s);
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.code, 0);
}

TEST(ProcessTest, KillEndsTheChildAtOnce) {
    auto spawned = spawn(sh("sleep 100"));
    ASSERT_TRUE(spawned);
    // `kill` does not wait; the Terminated event then reports SIGKILL as the signal.
    ASSERT_TRUE(spawned->child->kill());
    auto got = collect(*spawned->events, 10s);
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.signal, SIGKILL);
}

TEST(ProcessTest, StdinReachesTheChild) {
    auto spawned = spawn(sh("read x; echo \"got $x\""));
    ASSERT_TRUE(spawned);
    ASSERT_TRUE(spawned->child->write_stdin("hello\n"));
    auto got = collect(*spawned->events, 10s);
    EXPECT_EQ(got.out, std::vector<std::string>{"got hello"});
}

// True when the stat file cannot be read or the process is a zombie. The state letter sits two
// characters after the last `)`, found from the end because the name in parentheses may itself
// contain one.
bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Polls 100 times at 50 ms, about five seconds, before giving up.
bool wait_gone(pid_t pid) {
    for (int i = 0; i < 100; ++i) {
        if (process_gone(pid)) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

struct TreeCase {
    const char* name;
    std::string script;  // prints the grandchild's pid first
    friend void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }
};

class KillTreeTest : public ::testing::TestWithParam<TreeCase> {};

// The first stdout event is the grandchild's pid from `echo $!`; after `kill_tree` it must be gone
// and the channel must close.
TEST_P(KillTreeTest, EndsTheGrandchildToo) {
    auto spawned = spawn(sh(GetParam().script));
    ASSERT_TRUE(spawned);
    auto first = spawned->events->recv_for(10s);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->kind, ProcessEvent::Kind::Stdout);
    const pid_t grandchild = std::stoi(first->text);
    ASSERT_FALSE(process_gone(grandchild));
    spawned->child->kill_tree();
    EXPECT_TRUE(wait_gone(grandchild));
    auto got = collect(*spawned->events, 10s);
    EXPECT_TRUE(got.closed);
}

// `setsid` puts the sleep in a session and group of its own, so killing the child's group alone
// would not reach it.
INSTANTIATE_TEST_SUITE_P(Process, KillTreeTest,
                         ::testing::Values(TreeCase{"same_group", "sleep 100 & echo $!; wait"},
                                           TreeCase{"left_the_group", "setsid sleep 100 & echo $!; wait"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProcessTest, ChildSeesOnlyDescriptorsZeroToTwo) {
    // Opened without close-on-exec so the child would inherit it unless the spawning code closes
    // descriptors above 2.
    int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(leaked, 3);
    // `$$` is the shell's pid, so the listing shows the shell's own descriptors; both spawning
    // paths are checked before the extra descriptor is closed.
    auto output = run_to_completion(sh("ls /proc/$$/fd"));
    auto spawned = spawn(sh("ls /proc/$$/fd"));
    ::close(leaked);
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->stdout_bytes, "0\n1\n2\n");
    ASSERT_TRUE(spawned);
    EXPECT_EQ(collect(*spawned->events).out, (std::vector<std::string>{"0", "1", "2"}));
}

// This test process's resident set size in KiB.
long own_rss_kib() { return corvid::testing::proc_status_kib(::getpid(), "VmRSS"); }

// The process's state letter, found as in `process_gone`, or `?` when the stat file cannot be
// read.
char process_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// 256 MiB of output in lines of 1 KiB, far more than a child's events may
// hold unread (64 MiB).
const char* flood_script = "yes \"$(head -c 1023 /dev/zero | tr '\\0' y)\" | head -c 268435456";

// A child that writes far more than is read waits at its pipe once its
// unread events reach their bound: our memory stays within it, and every
// line still comes, in order, as they are read.
TEST(ProcessTest, AChildWritingFasterThanItsEventsAreReadWaitsAndLosesNothing) {
    const long before = own_rss_kib();
    auto spawned = spawn(sh(flood_script));
    ASSERT_TRUE(spawned) << spawned.error();
    long peak = 0;
    // Two seconds of not reading, so the child fills its channel up to the bound.
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(100ms);
        peak = std::max(peak, own_rss_kib());
    }
    // (64 + 32) << 10 KiB is 96 MiB: the queue bound plus slack.
    EXPECT_LT(peak - before, (64 + 32) << 10) << "grew by " << (peak - before) / 1024 << " MiB unread";
    std::size_t lines = 0, whole = 0;
    std::optional<int> code;
    // Then everything is read; a none from `recv_for` here means the channel has closed.
    while (auto e = spawned->events->recv_for(120s)) {
        if (e->kind == ProcessEvent::Kind::Stdout) {
            ++lines;
            whole += e->text == std::string(1023, 'y');
        }
        if (e->kind == ProcessEvent::Kind::Terminated) code = e->code;
    }
    EXPECT_EQ(code, 0);
    // Each line is 1023 bytes plus its break, so 268435456 / 1024 = 262144 whole lines.
    EXPECT_EQ(lines, 268435456u / 1024);
    EXPECT_EQ(whole, lines);
}

// Events that nobody can read any more are not waited for: a child whose
// channel was dropped runs to its end, and what it writes is let go.
TEST(ProcessTest, AChildWhoseEventsNobodyReadsIsNotHeldUp) {
    const long before = own_rss_kib();
    auto spawned = spawn(sh(flood_script));
    ASSERT_TRUE(spawned) << spawned.error();
    const pid_t pid = spawned->child->pid();
    // Drops the test's only reference to the channel; the child is then expected to run on to its
    // end anyway.
    spawned->events.reset();
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    long peak = 0;
    // A zombie counts as the child having ended.
    while (process_state(pid) != 'Z' && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        peak = std::max(peak, own_rss_kib());
    }
    EXPECT_EQ(process_state(pid), 'Z') << "the child did not end";
    EXPECT_LT(peak - before, (64 + 32) << 10) << "grew by " << (peak - before) / 1024 << " MiB unread";
}

// The bound on a channel of its own: the push that would pass it waits
// until a read makes room; an event larger than the bound goes into an
// empty queue; a close ends the wait, and so does the finding that nobody
// reads.
TEST(EventChannelTest, APushPastTheBoundWaitsForRoom) {
    // The weight of one event with 100 bytes of text, matching `EventChannel::weight`, so a bound
    // of `2 * each` holds exactly two.
    const std::size_t each = sizeof(ProcessEvent) + 100;
    EventChannel channel(2 * each);
    channel.push(ProcessEvent::stdout_line(std::string(100, 'a')));
    channel.push(ProcessEvent::stdout_line(std::string(100, 'b')));
    std::atomic<bool> pushed{false};
    std::thread pusher([&] {
        channel.push(ProcessEvent::stdout_line(std::string(100, 'c')));
        pushed = true;
    });
    std::this_thread::sleep_for(200ms);
    // Two events fill the bound, so the third push is still waiting.
    EXPECT_FALSE(pushed.load());
    // Taking 'a' makes room, which lets the waiting push finish.
    EXPECT_EQ(channel.recv()->text[0], 'a');
    pusher.join();
    EXPECT_EQ(channel.recv()->text[0], 'b');
    EXPECT_EQ(channel.recv()->text[0], 'c');
    // Ten times the bound, let in because the queue is empty.
    channel.push(ProcessEvent::stdout_line(std::string(10 * each, 'd')));  // alone: let in
    EXPECT_EQ(channel.recv()->text.size(), 10 * each);

    channel.push(ProcessEvent::stdout_line(std::string(100, 'x')));
    channel.push(ProcessEvent::stdout_line(std::string(100, 'y')));
    // With the predicate returning true, x and y, the waiting z and the later "after" are all let
    // go.
    std::thread unread_pusher(
        [&] { channel.push(ProcessEvent::stdout_line(std::string(100, 'z')), [] { return true; }); });
    unread_pusher.join();
    channel.push(ProcessEvent::stdout_line("after"));
    bool closed = false;
    EXPECT_FALSE(channel.try_recv(&closed));  // all let go

    // A bound of one event: the second push waits until the close ends the wait, and only 'a' is
    // read before the channel reports its end.
    EventChannel closing(each);
    closing.push(ProcessEvent::stdout_line(std::string(100, 'a')));
    std::thread waiting([&] { closing.push(ProcessEvent::stdout_line(std::string(100, 'b'))); });
    std::this_thread::sleep_for(100ms);
    closing.close();
    waiting.join();
    EXPECT_EQ(closing.recv()->text[0], 'a');
    EXPECT_FALSE(closing.recv());
}

TEST(EventChannelTest, AListenerHearsOfWhatWasQueuedBeforeItAndOfTheClose) {
    EventChannel channel;
    channel.push(ProcessEvent::stderr_line("early"));
    std::vector<std::string> seen;
    bool closed = false;
    // The listener runs once as it is set, draining "early"; the later push and close call it on
    // this same thread, so `seen` is up to date right after each call.
    channel.set_listener([&] {
        bool now_closed = false;
        while (auto e = channel.try_recv(&now_closed)) seen.push_back(e->text);
        closed = closed || now_closed;
    });
    EXPECT_EQ(seen, std::vector<std::string>{"early"});
    EXPECT_FALSE(closed);
    channel.push(ProcessEvent::stderr_line("late"));
    channel.close();
    EXPECT_EQ(seen, (std::vector<std::string>{"early", "late"}));
    EXPECT_TRUE(closed);
}

TEST(ProcessTest, ChildLeadsItsOwnProcessGroup) {
    // Prints the shell's pid and its process group id, from `ps` or else from field 5 of the stat
    // file; they are equal only for a group leader.
    auto output = run_to_completion(sh("echo $$; ps -o pgid= -p $$ 2>/dev/null || cut -d' ' -f5 /proc/$$/stat"));
    ASSERT_TRUE(output);
    std::istringstream in(output->stdout_bytes);
    long pid = 0, pgid = 0;
    in >> pid >> pgid;
    EXPECT_EQ(pid, pgid);
}
}  // namespace
}  // namespace corvid::common

namespace corvid::common {
namespace {

// Running, not a zombie.
bool running(pid_t pid) {
    // Reads the whole stat file; an unreadable file or a zombie counts as not running.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Whether a child outlives its parent is the command's choice, never the
// thread's that started it.
struct OutliveCase {
    const char* name;
    bool outlive;
};

class OutliveTest : public ::testing::TestWithParam<OutliveCase> {};

TEST_P(OutliveTest, AChildEndsWithItsParentUnlessItsCommandSaysOtherwise) {
    const OutliveCase& c = GetParam();
    std::vector<std::string> args = {"spawn"};
    if (c.outlive) args.push_back("outlive");
    // The helper starts a child, optionally with `outlive`, and prints that child's pid.
    auto helper = spawn({TERMINATE_TEST_HELPER, args, {}, {}});
    ASSERT_TRUE(helper) << helper.error();
    std::optional<pid_t> child;
    // Stops at the first stdout line, the pid, or at termination when none is printed.
    for (auto e = helper->events->recv_for(30s); e; e = helper->events->recv_for(30s)) {
        if (e->kind == ProcessEvent::Kind::Stdout) {
            child = static_cast<pid_t>(std::stoi(e->text));
            break;
        }
        if (e->kind == ProcessEvent::Kind::Terminated) break;
    }
    ASSERT_TRUE(child) << "the helper printed no pid";
    EXPECT_TRUE(running(*child)) << "the child ended with the thread that started it";

    // SIGKILL cannot be caught, so the helper has no chance to end its child itself.
    ASSERT_TRUE(helper->child->kill());
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    if (c.outlive) {
        // The parent is gone for good once it is no longer running.
        while (running(helper->child->pid()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        // A grace period for any signal to the child to take effect before it is checked.
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(running(*child)) << "the child ended with its parent";
    } else {
        bool gone = false;
        // Polls up to the 20 s deadline for the child to end.
        while (!gone && std::chrono::steady_clock::now() < deadline) {
            gone = !running(*child);
            if (!gone) std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(gone) << "the child outlived its parent";
    }
    ::kill(*child, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Process, OutliveTest,
                         ::testing::Values(OutliveCase{"EndsWithItsParent", false},
                                           OutliveCase{"OutlivesItsParent", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProcessTest, ADetachedProcessGetsItsArgumentsAndOnlyDescriptorsZeroToTwo) {
    testing::TempDir tmp;
    const auto out = tmp / "out";
    int leaked = ::open("/dev/null", O_RDONLY);
    // The path is `$1` because "sh" fills `$0`. The listing goes to a temporary file renamed at
    // the end, so the file's existence means the listing is complete.
    auto started = spawn_detached(Command{
        "/bin/sh", {"-c", "exec > \"$1.tmp\"; ls /proc/$$/fd; mv \"$1.tmp\" \"$1\"", "sh", out.string()}, {}, {}});
    ::close(leaked);
    ASSERT_TRUE(started) << started.error();
    // Waits up to about five seconds for the detached process to finish.
    for (int i = 0; i < 100 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(testing::read_file(out), "0\n1\n2\n");
}

}  // namespace
}  // namespace corvid::common
