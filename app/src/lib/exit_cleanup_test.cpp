#include "lib/exit_cleanup.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <thread>

#include "common/env.h"
#include "common/pidfd.h"
#include "common/proc_table.h"
#include "common/testing/test_support.h"
#include "intercept/stdio_intercept_test_support.h"

namespace corvid::lib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using http_intercept::HttpInterceptEntry;
using testing::read_file;
using testing::write_file;

struct Fixture {
    testing::TempDir tmp;
    fs::path appdata = tmp / "appdata";
    // The lambda captures this and reads appdata, which works only because appdata is declared,
    // and so initialised, before env; any name other than the three returns none, so it reads as
    // unset.
    common::ScopedEnv env{[this](std::string_view n) -> std::optional<std::string> {
        if (n == "APPDATA") return appdata.string();
        if (n == "HOME" || n == "USERPROFILE") return (tmp / "home").string();
        return std::nullopt;
    }};
    fs::path claude = appdata / "Claude" / "claude_desktop_config.json";
    fs::path backup = appdata / "Claude" / "claude_desktop_config.json.corvid-bak";
    // Creating the Claude folder up front lets each case just write or leave out the two files.
    Fixture() { fs::create_directories(appdata / "Claude"); }
};

// The event channel is kept apart from the child, because the child is moved into the state while
// the test still has to see how it ended.
struct Proxy {
    std::unique_ptr<common::Child> child;
    std::shared_ptr<common::EventChannel> events;
};

Proxy start_proxy() {
    // The shell waits on a background sleep, so it lives until killed and has a process of its own
    // under it.
    auto s = common::spawn(common::Command{"/bin/sh", {"-c", "sleep 100 & wait"}, {}, {}});
    EXPECT_TRUE(s);
    return {std::move(s->child), s->events};
}

bool ended_by_kill(common::EventChannel& events) {
    for (;;) {
        bool timed_out = false;
        // Non-terminating events are skipped; nothing within 5 s counts as not ended by a kill.
        auto e = events.recv_for(5s, &timed_out);
        if (!e) return false;
        if (e->kind == common::ProcessEvent::Kind::Terminated) return e->signal == SIGKILL;
    }
}

// The sidecar that `owner` started, once it runs; -1 after 5 s.
pid_t sidecar_of(pid_t owner, const fs::path& sidecar) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
        // Matching both parent and exe path ignores other copies of the same image that run
        // elsewhere.
        for (const auto& p : common::list_processes())
            if (p.ppid == owner && p.exe == sidecar) return p.pid;
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

// Another Corvid (a copy of a shell standing in for the program) with a
// sidecar it started (a copy of sleep under the sidecar's name): spared
// only while that Corvid runs, from the program, for a data folder of its
// own; anything else is a leftover.
TEST(LeftoverSidecars, OnlyThoseOfAnotherRunningProfileAreSpared) {
    testing::TempDir tmp;
    // The folder is made canonical, so the exe paths that the process table reports compare equal
    // to program and sidecar.
    const fs::path dir = fs::canonical(tmp.path());
    const fs::path program = dir / "corvid", sidecar = dir / "corvid-sidecar";
    fs::copy_file("/bin/sh", program);
    fs::copy_file("/bin/sleep", sidecar);
    // This is the data folder expected from APPDATA = dir/ours, so the "this data folder's" case
    // compares equal and is not spared.
    const fs::path ours = dir / "ours" / "dev.corvid.app";
    struct Case {
        const char* name;
        fs::path owner;
        std::string appdata;
        bool owner_ends;
        bool spared;
    };
    // Traced: the first case has owner exe equal to program, our uid and another folder, so it is
    // spared; the second has the same folder; the third's sidecar loses its Corvid parent; the
    // fourth's parent exe is /bin/sh, not program.
    const Case cases[] = {
        {"another profile's", program, (dir / "other").string(), false, true},
        {"this data folder's", program, (dir / "ours").string(), false, false},
        {"one whose Corvid has ended", program, (dir / "other").string(), true, false},
        {"one started by another program", "/bin/sh", (dir / "other").string(), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto owner = common::spawn(
            common::Command{c.owner.string(), {"-c", sidecar.string() + " 100 & wait"}, {{"APPDATA", c.appdata}}, {}});
        ASSERT_TRUE(owner);
        const pid_t started = sidecar_of(owner->child->pid(), sidecar);
        ASSERT_GT(started, 0);
        // Waiting for the kill event means the sidecar has already been reparented before the
        // lookup.
        if (c.owner_ends) {
            ASSERT_TRUE(owner->child->kill());
            (void)ended_by_kill(*owner->events);
        }
        EXPECT_EQ(sidecars_of_other_profiles(program, ours).count(started), c.spared ? 1u : 0u);
        ::kill(started, SIGKILL);
        owner->child->kill_tree();
        (void)owner->child->kill();
    }
}

TEST(ExitCleanupTest, KillsEveryProxyAndRevertsOnlyExistingConfigurations) {
    Fixture f;
    const fs::path present = f.tmp / "present.json", deleted = f.tmp / "deleted.json";
    const std::string patched = R"({"mcpServers":{"c":{"url":"http://127.0.0.1:9003/","__corvid_url":"https://c"}}})";
    write_file(present, patched);
    write_file(f.tmp / "http-intercepts.json", "[saved]");

    http_intercept::HttpInterceptState state;
    std::vector<Proxy> proxies;
    // "a" has no config path, so nothing is reverted; "b" names a file that does not exist, so it
    // is skipped and must not be created; only "c" is reverted.
    const std::vector<HttpInterceptEntry> entries = {
        {"a", "https://a", "http://127.0.0.1:9001/", 9001, "hermes", std::nullopt, "Hermes"},
        {"b", "https://b", "http://127.0.0.1:9002/", 9002, "hermes", deleted.string(), "Hermes"},
        {"c", "https://c", "http://127.0.0.1:9003/", 9003, "claude_code", present.string(), "Claude Code"},
    };
    for (const auto& e : entries) {
        auto key = http_intercept::http_intercept_key(e.config_path, e.server_name, e.source);
        state.entries[key] = e;
        proxies.push_back(start_proxy());
        state.processes[key] = std::move(proxies.back().child);
    }
    // One proxy ended already: its kill fails quietly, its entry still counts.
    (void)state.processes.begin()->second->kill();
    // An earlier run's proxy that this run kept in place of its own ends too.
    proxies.push_back(start_proxy());
    const pid_t kept = proxies.back().child->pid();
    // A kept proxy is known only by pid and pidfd; the clean-up ends it through the pidfd.
    state.kept["kept"] = http_intercept::AdoptedProxy(kept, common::pidfd_open(kept));

    int sidecar_kills = 0;
    bool closed_first = false;
    run_exit_cleanup(
        [&] {
            ++sidecar_kills;
            // run_exit_cleanup sets closing before it calls this, so the flag read here shows the
            // order of the two steps.
            closed_first = state.closing.load();
        },
        state);

    EXPECT_EQ(sidecar_kills, 1);
    EXPECT_TRUE(closed_first) << "launches are closed off before anything is ended";
    for (auto& p : proxies) EXPECT_TRUE(ended_by_kill(*p.events));
    EXPECT_TRUE(state.entries.empty());
    EXPECT_TRUE(state.processes.empty());
    EXPECT_TRUE(state.kept.empty());
    EXPECT_EQ(read_file(present), "{\n  \"mcpServers\": {\n    \"c\": {\n      \"url\": \"https://c\"\n    }\n  }\n}");
    EXPECT_FALSE(fs::exists(deleted));
    // This file is checked to stay untouched by the clean-up.
    EXPECT_EQ(read_file(f.tmp / "http-intercepts.json"), "[saved]");
}

// A stash this run knew nothing of (the list file was cut short, another
// run patched the file) still goes at exit: no proxy of ours runs after it.
TEST(ExitCleanupTest, PutsBackEveryStashLeftInAClientsFile) {
    Fixture f;
    // The cursor file sits in a client's usual place under HOME and is named by no entry, while
    // project.json is reached only through the list file.
    const fs::path cursor = f.tmp / "home" / ".cursor" / "mcp.json";
    const fs::path project = f.tmp / "project.json";
    const std::string dead = R"({"mcpServers":{"s":{"url":"http://127.0.0.1:9999/mcp","__corvid_url":"https://s"}}})";
    fs::create_directories(cursor.parent_path());
    write_file(cursor, dead);
    write_file(project, dead);
    // The list file is placed where http_intercepts_path is expected to resolve under this
    // Fixture's APPDATA.
    const fs::path list = f.appdata / "dev.corvid.app" / "http-intercepts.json";
    fs::create_directories(list.parent_path());
    write_file(list, R"([{"server_name":"s","original_url":"https://s","proxy_url":"p","proxy_port":9999,)"
                     R"("source":"cursor","config_path":")" +
                         project.string() + R"(","client_label":"Cursor"}])");
    http_intercept::HttpInterceptState state;
    // The state is empty, so only the list file and the clients' usual files can lead the repair
    // to a stash.
    run_exit_cleanup([] {}, state);
    const nlohmann::json put_back = nlohmann::json::parse(R"({"mcpServers":{"s":{"url":"https://s"}}})");
    EXPECT_EQ(nlohmann::json::parse(read_file(cursor)), put_back) << "a client's own file";
    EXPECT_EQ(nlohmann::json::parse(read_file(project)), put_back) << "a file the list names";
}

TEST(ExitCleanupTest, ClaudeDesktopBackupCases) {
    struct Case {
        const char* name;
        bool config, backup, config_is_dir;
        bool backup_left;
        std::string config_after;
    };
    // Traced: with both files present, the backup replaces the config and is removed; with only
    // the config, the restore returns early; with only the backup, it returns early and keeps the
    // backup; when the config is a directory, the put-back is tried and fails, so the backup
    // stays.
    const Case cases[] = {
        {"both_present", true, true, false, false, "backup"},
        {"only_config", true, false, false, false, "patched"},
        {"only_backup", false, true, false, true, ""},
        {"copy_fails", false, true, true, true, ""},
    };
    for (const auto& c : cases) {
        Fixture f;
        if (c.config) write_file(f.claude, "patched");
        // A directory with an entry inside exists but cannot be overwritten as a file.
        if (c.config_is_dir) fs::create_directories(f.claude / "x");
        if (c.backup) write_file(f.backup, "backup");
        http_intercept::HttpInterceptState state;
        run_exit_cleanup([] {}, state);
        EXPECT_EQ(fs::exists(f.backup), c.backup_left) << c.name;
        if (c.config) {
            EXPECT_EQ(read_file(f.claude), c.config_after) << c.name;
        } else if (!c.config_is_dir) {
            EXPECT_FALSE(fs::exists(f.claude)) << c.name;
        }
    }
}

// A patched stdio entry (the intercept's own fixture) comes back at the
// program's exit as a stop would put it back.
using intercept::testing::StdioIntercept;

TEST_F(StdioIntercept, TheExitCleanUpPutsBackTheSameWay) {
    write_file(config_, intercept::testing::npx_config);
    ASSERT_TRUE(intercept::intercept_start(fs_server()));
    nlohmann::json edited = config();
    // An edit made while patched has to survive the put-back beside the restored server.
    edited["mcpServers"]["added"] = {{"command", "new"}};
    write_file(config_, edited.dump());
    http_intercept::HttpInterceptState state;
    lib::run_exit_cleanup([] {}, state);
    nlohmann::json expected = nlohmann::json::parse(intercept::testing::npx_config);
    expected["mcpServers"]["added"] = {{"command", "new"}};
    EXPECT_EQ(config(), expected);
    EXPECT_FALSE(fs::exists(backup_));

    // Without an edit in between, the file comes back as it was written.
    const std::string layout = "{\n    \"mcpServers\": {\"fs\": {\"command\": \"npx\", \"args\": [\"-y\"]}}\n}\n";
    write_file(config_, layout);
    ASSERT_TRUE(intercept::intercept_start(fs_server()));
    lib::run_exit_cleanup([] {}, state);
    EXPECT_EQ(read_file(config_), layout);
    EXPECT_FALSE(fs::exists(backup_));

    // A file made private for the relay's credentials gets its own mode back.
    auto relayed = fs_server();
    relayed.relay_url = "https://agg.example.com/";
    relayed.relay_api_key = "relay-key-1";
    // The mode is set explicitly, so the mode expected back does not depend on the umask.
    fs::permissions(config_, fs::perms(0644));
    ASSERT_TRUE(intercept::intercept_start(relayed));
    // Relay credentials make intercept_start tighten the file to 0600; the clean-up has to give
    // back 0644.
    EXPECT_EQ(fs::status(config_).permissions() & fs::perms::mask, fs::perms(0600));
    lib::run_exit_cleanup([] {}, state);
    EXPECT_EQ(read_file(config_), layout);
    EXPECT_EQ(fs::status(config_).permissions() & fs::perms::mask, fs::perms(0644));
}

}  // namespace
}  // namespace corvid::lib
