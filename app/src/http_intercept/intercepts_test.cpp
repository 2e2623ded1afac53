#include "http_intercept/intercepts.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <iostream>
#include <random>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/env.h"
#include "common/pidfd.h"
#include "common/testing/busy_client.h"
#include "http_intercept/client_config.h"
#include "sidecar/sidecar_test_support.h"

namespace corvid::http_intercept {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvid::testing::read_file;

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    corvid::testing::write_file(path, bytes);
}
using supervisor::testing::process_alive;
using supervisor::testing::zombie_children;

}  // namespace

void PrintTo(const HttpInterceptResult& r, std::ostream* os) { *os << to_json(r).dump(); }

namespace {

// A listener on 127.0.0.1 that holds a port for the test's length.
class HeldPort {
public:
    HeldPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (std::uint32_t p = first_proxy_port + 50; p < 20000; ++p) {
            addr.sin_port = htons(static_cast<std::uint16_t>(p));
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0) {
                port_ = static_cast<std::uint16_t>(p);
                return;
            }
        }
    }
    ~HeldPort() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// The lowest port from `from` that the launcher would take.
std::uint16_t first_free_from(std::uint16_t from, const std::set<std::uint16_t>& in_use = {}) {
    for (std::uint32_t p = from; p <= last_proxy_port; ++p)
        if (claim_proxy_port(in_use, static_cast<std::uint16_t>(p))) return static_cast<std::uint16_t>(p);
    return 0;
}

class InterceptTest : public supervisor::testing::SidecarTest {
protected:
    void SetUp() override {
        SidecarTest::SetUp();
        fs::create_directories(home_);
        services_.sidecar = context_;
        services_.load_settings = [this] { return settings_; };
        install_fake(listening_verbs);
    }

    void extra_teardown() override {
        // Ended here, no proxy is restarted.
        state_->closing = true;
        std::lock_guard lock(state_->processes_mutex);
        for (auto& [key, child] : state_->processes) {
            child->kill_tree();
            (void)child->kill();
        }
        state_->processes.clear();
    }

    Result<HttpInterceptResult> start(const std::string& name, const std::string& url, const std::string& source,
                                      std::optional<std::string> config_path = std::nullopt,
                                      std::optional<std::uint16_t> preferred = std::nullopt) {
        return launch_http_intercept(services_, *state_, name, url, source, 8765, config_path, preferred);
    }

    void record(const std::string& key, HttpInterceptEntry entry) {
        std::lock_guard lock(state_->entries_mutex);
        state_->entries[key] = std::move(entry);
    }

    std::vector<std::string> keys() {
        std::vector<std::string> out;
        std::lock_guard lock(state_->entries_mutex);
        for (auto& [k, e] : state_->entries) out.push_back(k);
        return out;
    }

    std::optional<HttpInterceptEntry> entry(const std::string& key) {
        std::lock_guard lock(state_->entries_mutex);
        auto it = state_->entries.find(key);
        if (it == state_->entries.end()) return std::nullopt;
        return it->second;
    }

    // Runs the restore and waits for its pass to end.
    void restore(std::chrono::milliseconds delay = 10ms) {
        std::promise<void> ended;
        restore_http_intercepts(services_, state_, delay, [&] { ended.set_value(); });
        ASSERT_EQ(ended.get_future().wait_for(30s), std::future_status::ready);
    }

    fs::path appdata() const { return data_ / "appdata"; }
    fs::path list_file() const { return appdata() / "dev.corvid.app" / "http-intercepts.json"; }
    fs::path cursor_file() const { return home_ / ".cursor" / "mcp.json"; }

    void write_cursor(const std::string& url = "https://mcp.example.com/mcp?key=1") {
        write_file(cursor_file(), R"({"mcpServers":{"s":{"url":")" + url + R"("}}})");
    }

    fs::path home_ = data_ / "home";
    common::ScopedEnv env_{[this](std::string_view n) -> std::optional<std::string> {
        if (n == "APPDATA") return appdata().string();
        if (n == "HOME" || n == "USERPROFILE") return home_.string();
        return std::nullopt;
    }};
    supervisor::SidecarSettings settings_;
    InterceptServices services_;
    std::shared_ptr<HttpInterceptState> state_ = std::make_shared<HttpInterceptState>();
};

struct KeyCase {
    std::optional<std::string> config_path;
    std::string source, key;
};

TEST(InterceptKey, Forms) {
    const KeyCase cases[] = {
        {"/h/.cursor/mcp.json", "cursor", "/h/.cursor/mcp.json|s"},
        {"", "cursor", "cursor:s"},
        {std::nullopt, "cursor", "cursor:s"},
        {std::nullopt, "hermes", "hermes:s"},
    };
    for (const auto& c : cases) EXPECT_EQ(http_intercept_key(c.config_path, "s", c.source), c.key) << c.key;
}

TEST(ProxyUrl, PathWithoutItsQuery) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://mcp.example.com", "http://127.0.0.1:9001"},
        {"https://mcp.example.com/", "http://127.0.0.1:9001"},
        {"https://mcp.example.com/mcp?key=abc", "http://127.0.0.1:9001/mcp"},
        {"https://mcp.example.com/mcp#part", "http://127.0.0.1:9001/mcp#part"},
        {"https://mcp.example.com/a/b?x=1#y", "http://127.0.0.1:9001/a/b"},
        {"mcp.example.com/sse", "http://127.0.0.1:9001/sse"},
    };
    for (auto [url, proxy] : cases) EXPECT_EQ(proxy_url_for(url, 9001), proxy) << url;
}

// As listening_verbs, and what the proxy reads on its standard input goes
// to stdin-<pid>.log.
constexpr const char* following_verbs =
    "case \"$1\" in\n"
    "  serve) exec sleep 600 ;;\n"
    "  http) port=''; prev=''; for a in \"$@\"; do [ \"$prev\" = --port ] && port=$a; prev=$a; done\n"
    "    exec node -e 'const s = require(\"net\").createServer((c) => c.destroy());\n"
    "      s.listen({fd: 3}, () => console.error(\"http: proxying 127.0.0.1:\" + process.argv[1] + \" to fake\"));\n"
    "      process.stdin.on(\"data\", (b) => require(\"fs\").appendFileSync(process.argv[2], b));' "
    "\"$port\" \"$d/stdin-$$.log\" ;;\n"
    "esac";

// A proxy's life under supervision. The fake proxy serves the listener it
// was handed; SIGUSR2 makes it let go of it (and go on running), and while
// crash-now exists in the fake's folder a new proxy ends at once; the one
// proxy that finds end-earlier (and removes it) ends at once too, ending the
// process named in earlier-pid first.
constexpr const char* supervised_verbs =
    "case \"$1\" in\n"
    "  serve) exec sleep 600 ;;\n"
    "  http) port=''; prev=''; for a in \"$@\"; do [ \"$prev\" = --port ] && port=$a; prev=$a; done\n"
    "    if [ -e \"$d/crash-now\" ]; then echo 'crashing at once' >&2; exit 3; fi\n"
    "    if [ -e \"$d/end-earlier\" ]; then rm \"$d/end-earlier\"; kill -9 \"$(cat \"$d/earlier-pid\")\";\n"
    "      echo 'ending' >&2; exit 3; fi\n"
    "    echo \"proxy up $$\" >&2\n"
    "    exec node -e 'const s = require(\"net\").createServer((c) => c.destroy());\n"
    "      s.on(\"error\", (e) => { console.error(\"http: cannot listen on 127.0.0.1:\" + process.argv[1] + \": \" "
    "+ e.code); process.exit(1); });\n"
    "      process.on(\"SIGUSR2\", () => s.close());\n"
    "      s.listen({fd: 3}, () => console.error(\"http: proxying 127.0.0.1:\" + process.argv[1] + \" to fake\"));' "
    "\"$port\" ;;\n"
    "esac";

// Holds one given port (as another program would) for the object's life;
// port() is 0 while it could not be had.
class PortTaker {
public:
    explicit PortTaker(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The connections of the listener before it do not keep it out.
        const int on = 1;
        (void)::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0) port_ = port;
    }
    ~PortTaker() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

class SupervisedProxyTest : public InterceptTest {
protected:
    void SetUp() override {
        InterceptTest::SetUp();
        install_fake(supervised_verbs);
        write_cursor();
        auto r = start("s", "https://mcp.example.com/mcp?key=1", "cursor");
        ASSERT_TRUE(r && r->ok) << (r ? r->message : r.error());
        port_ = entry(key())->proxy_port;
        ASSERT_TRUE(wait_until([&] { return corvid::testing::loopback_accepts(port_); }));
        first_ = proxy_pid();
    }

    std::string key() const { return cursor_file().string() + "|s"; }

    pid_t proxy_pid() {
        std::lock_guard lock(state_->processes_mutex);
        auto it = state_->processes.find(key());
        return it == state_->processes.end() || !it->second ? -1 : it->second->pid();
    }

    nlohmann::ordered_json row() {
        for (auto& r : http_intercepts_listing(*state_))
            if (r["server_name"] == "s") return r;
        return nullptr;
    }

    std::string file_url() {
        auto j = nlohmann::json::parse(read_file(cursor_file()), nullptr, false);
        return j.is_discarded() ? std::string() : j["mcpServers"]["s"]["url"].get<std::string>();
    }

    std::string proxy_url() const { return fmt::format("http://127.0.0.1:{}/mcp", port_); }

    // The row once the proxy was given up on, and the file put back.
    void expect_given_up(const std::string& why) {
        ASSERT_TRUE(wait_until([&] { return row()["stopped"].is_string(); }, 20s)) << row().dump();
        EXPECT_EQ(row()["stopped"], why + " \u2014 Cursor's config put back");
        EXPECT_EQ(file_url(), "https://mcp.example.com/mcp?key=1") << "the file points at the server again";
        EXPECT_TRUE(wait_until([&] { return read_file(list_file()) == "[]"; }))
            << "nothing to re-apply at the next start";
        EXPECT_EQ(proxy_pid(), -1);
        EXPECT_TRUE(has_line("[http-intercept:s] not restarted: " + why + " \u2014 Cursor's config put back"));
        // A new start is not refused as a running one; the stop removes the row.
        auto stopped = http_intercept_stop(services_, *state_, key());
        EXPECT_EQ(stopped.message, "Removed \u2014 " + why + " \u2014 Cursor's config put back");
        EXPECT_TRUE(keys().empty());
    }

    std::uint16_t port_ = 0;
    pid_t first_ = -1;
};

TEST_F(SupervisedProxyTest, AKilledProxyIsRestartedOnItsPortReapedLoggedAndShown) {
    ASSERT_EQ(row()["restarts"], 0);
    EXPECT_EQ(row()["proxy_pid"], first_);
    EXPECT_EQ(nlohmann::json::parse(read_file(list_file()))[0]["proxy_pid"], first_);
    const auto killed_at = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(first_, SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return proxy_pid() != first_ && proxy_pid() != -1; }));
    ASSERT_TRUE(wait_until([&] { return corvid::testing::loopback_accepts(port_); }));
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed_at);
    std::cout << "restarted and listening again after " << took.count() << " ms\n";
    EXPECT_LT(took, 5s) << "at once, not at the next start";

    const pid_t second = proxy_pid();
    EXPECT_EQ(starts_of("http").back().pid, second);
    EXPECT_EQ(starts_of("http").back().args, starts_of("http").front().args) << "the same port, upstream and serve";
    EXPECT_TRUE(wait_until([&] { return zombie_children().empty(); })) << "the ended proxy is reaped";
    EXPECT_TRUE(has_line(fmt::format("[http-intercept:s] proxy on :{} ended (exit code none, signal 9)", port_)));
    EXPECT_TRUE(has_line(fmt::format("[http-intercept:s] restarted on :{} (restart 1/3)", port_)));
    EXPECT_EQ(row()["restarts"], 1);
    EXPECT_EQ(row()["last_exit"], "exit code none, signal 9");
    EXPECT_EQ(row()["stopped"], nullptr);
    EXPECT_EQ(row()["proxy_pid"], second);
    // The list is written after the restart, which a busy machine may show.
    EXPECT_TRUE(wait_until([&] {
        const auto list = nlohmann::json::parse(read_file(list_file()), nullptr, false);
        return list.is_array() && !list.empty() && list[0]["proxy_pid"] == second;
    }));
    EXPECT_EQ(file_url(), proxy_url());

    // The stop ends the restarted one, which is not restarted again.
    EXPECT_EQ(http_intercept_stop(services_, *state_, key()).message,
              "Reverted \u2014 restart Cursor to reconnect directly");
    EXPECT_TRUE(wait_until([&] { return !process_alive(second); }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(starts_of("http").size(), 2u);
}

TEST_F(SupervisedProxyTest, APortItsProxyLetGoOfStaysOursAndTheNextProxyServesIt) {
    // The proxy lets go of its listener, another program tries the port,
    // then the proxy ends.
    ASSERT_EQ(::kill(first_, SIGUSR2), 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(PortTaker(port_).port(), 0) << "another program took the port its proxy let go of";
    ASSERT_TRUE(::kill(first_, SIGKILL) == 0 || errno == ESRCH);
    EXPECT_EQ(PortTaker(port_).port(), 0) << "another program took the port while no proxy ran";
    ASSERT_TRUE(wait_until([&] { return proxy_pid() != first_ && proxy_pid() != -1; }));
    EXPECT_EQ(PortTaker(port_).port(), 0);
    EXPECT_EQ(file_url(), proxy_url());
    EXPECT_EQ(row()["stopped"], nullptr);
}

TEST_F(SupervisedProxyTest, AfterTheRestartBoundTheFileIsPutBack) {
    write_file(bin_ / "crash-now", "");
    ASSERT_EQ(::kill(first_, SIGKILL), 0);
    expect_given_up("max restarts (3) reached, last: crashing at once");
    EXPECT_EQ(starts_of("http").size(), 4u) << "the first run and three restarts";
    EXPECT_TRUE(zombie_children().empty());
}

// The proxy put its own entry back as it ended (no window ran then): the
// give-up finds nothing to do, writes nothing and says so, with no error.
TEST_F(SupervisedProxyTest, AGiveUpAfterTheProxyPutItsEntryBackItselfWritesNothing) {
    write_file(bin_ / "crash-now", "");
    auto put = put_back_own_entry(cursor_file(), "cursor", "s", port_);
    ASSERT_TRUE(put && *put == PutBack::put_back) << (put ? "" : put.error());
    const std::string put_back = read_file(cursor_file());
    ASSERT_EQ(::kill(first_, SIGKILL), 0);
    const std::string why = "max restarts (3) reached, last: crashing at once";
    ASSERT_TRUE(wait_until([&] { return row()["stopped"].is_string(); }, 20s)) << row().dump();
    EXPECT_EQ(row()["stopped"], why + " \u2014 Cursor's config was put back already");
    EXPECT_EQ(read_file(cursor_file()), put_back) << "written again";
    EXPECT_TRUE(has_line("[http-intercept:s] not restarted: " + why + " \u2014 Cursor's config was put back already"));
}

TEST_F(SupervisedProxyTest, ARunLongerThanTheThresholdStartsTheCountAfresh) {
    // The supervision keeps the services its intercept was started with.
    (void)http_intercept_stop(services_, *state_, key());
    services_.sidecar.timings.restart_threshold = 0ns;
    write_cursor();
    ASSERT_TRUE(start("s", "https://mcp.example.com/mcp?key=1", "cursor"));
    ASSERT_TRUE(wait_until([&] { return corvid::testing::loopback_accepts(port_); }));
    for (int i = 1; i <= 5; ++i) {
        const pid_t pid = proxy_pid();
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        ASSERT_TRUE(wait_until([&] { return proxy_pid() != pid && proxy_pid() != -1; })) << "restart " << i;
    }
    EXPECT_EQ(row()["restarts"], 5);
    EXPECT_EQ(row()["stopped"], nullptr);
}

// The run that started the proxy ends without its clean-up (its proxy goes
// on), and the next run's restore cannot take the port over: its new proxy
// fails as the file in the fake's folder makes it.
class FailedTakeOverTest : public SupervisedProxyTest {
protected:
    void take_over_failing(const std::string& failure_file) {
        earlier_ = std::exchange(state_, std::make_shared<HttpInterceptState>());
        earlier_->closing = true;
        {
            // Let go, the proxy runs on; its watcher restarts nothing.
            std::lock_guard lock(earlier_->processes_mutex);
            earlier_->processes.clear();
            earlier_->holds.clear();
        }
        pidfd_ = common::pidfd_open(first_);
        ASSERT_GE(pidfd_, 0);
        {
            std::lock_guard lock(state_->processes_mutex);
            state_->adopted[key()] = AdoptedProxy(first_, ::dup(pidfd_));
        }
        write_file(bin_ / failure_file, "");
        restore();
        fs::remove(bin_ / failure_file);
    }

    void extra_teardown() override {
        SupervisedProxyTest::extra_teardown();
        if (pidfd_ >= 0) {
            (void)common::pidfd_kill(pidfd_, SIGKILL);
            ::close(pidfd_);
        }
    }

    std::shared_ptr<HttpInterceptState> earlier_;
    int pidfd_ = -1;
};

TEST_F(FailedTakeOverTest, TheEarlierProxyGoesOnServingAsThisRunsAndIsRestartedWhenItEnds) {
    ASSERT_NO_FATAL_FAILURE(take_over_failing("crash-now"));
    const std::string why = fmt::format(
        "take-over failed (Failed to start proxy: crashing at once); the earlier run's proxy, pid {}, goes on", first_);
    EXPECT_TRUE(has_line(fmt::format("[http-intercept:s] could not take over :{}: {}", port_, why)));
    ASSERT_TRUE(state_->is_recorded(key()));
    EXPECT_EQ(row()["proxy_pid"], first_);
    EXPECT_EQ(row()["last_exit"], why) << "the row says why";
    EXPECT_EQ(row()["stopped"], nullptr);
    EXPECT_TRUE(process_alive(first_));
    EXPECT_TRUE(corvid::testing::loopback_accepts(port_));
    EXPECT_EQ(file_url(), proxy_url()) << "the file keeps pointing at the port it holds";
    EXPECT_EQ(running_proxy_pids(*state_), (std::set<pid_t>{first_})) << "a restart of the program spares it";
    EXPECT_EQ(nlohmann::json::parse(read_file(list_file()))[0]["proxy_pid"], first_)
        << "the next start tries the take-over again";

    // Supervised as this run's: when it ends, this run's proxy takes the port.
    ASSERT_EQ(common::pidfd_kill(pidfd_, SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return proxy_pid() != -1; }, 20s));
    ASSERT_TRUE(wait_until([&] { return corvid::testing::loopback_accepts(port_); }));
    EXPECT_TRUE(has_line(fmt::format("[http-intercept:s] proxy on :{} ended (the earlier run's proxy ended)", port_)));
    EXPECT_TRUE(has_line(fmt::format("[http-intercept:s] restarted on :{} (restart 1/3)", port_)));
    EXPECT_EQ(row()["restarts"], 1);
    EXPECT_EQ(row()["proxy_pid"], proxy_pid());
    EXPECT_EQ(file_url(), proxy_url());
    EXPECT_EQ(running_proxy_pids(*state_), (std::set<pid_t>{proxy_pid()}));
}

TEST_F(FailedTakeOverTest, TheStopEndsTheKeptProxyAndPutsTheFileBack) {
    ASSERT_NO_FATAL_FAILURE(take_over_failing("crash-now"));
    ASSERT_TRUE(state_->is_recorded(key()));
    EXPECT_EQ(http_intercept_stop(services_, *state_, key()).message,
              "Reverted \u2014 restart Cursor to reconnect directly");
    const std::size_t started = starts_of("http").size();
    EXPECT_TRUE(wait_until([&] { return !process_alive(first_); }, 20s));
    EXPECT_EQ(file_url(), "https://mcp.example.com/mcp?key=1");
    EXPECT_TRUE(running_proxy_pids(*state_).empty());
    std::this_thread::sleep_for(300ms);
    // (The failed one may have been ended before it wrote its start, on a busy machine.)
    EXPECT_EQ(starts_of("http").size(), started) << "nothing is restarted after the stop";
}

// The earlier proxy ends while the take-over fails (it may be seen ending
// before the failure or after): this run's proxy follows it on the port
// held meanwhile, and the file goes on naming a port that is ours.
TEST_F(FailedTakeOverTest, AnEarlierProxyThatEndsDuringAFailedTakeOverIsFollowedOnTheHeldPort) {
    write_file(bin_ / "earlier-pid", std::to_string(first_));
    ASSERT_NO_FATAL_FAILURE(take_over_failing("end-earlier"));
    ASSERT_TRUE(wait_until([&] { return proxy_pid() != -1 && proxy_pid() != first_; }, 20s)) << row().dump();
    EXPECT_FALSE(process_alive(first_));
    EXPECT_TRUE(wait_until([&] { return corvid::testing::loopback_accepts(port_); }));
    EXPECT_TRUE(has_line(fmt::format("[http-intercept:s] proxy on :{} ended (the earlier run's proxy ended)", port_)));
    EXPECT_EQ(row()["restarts"], 1);
    EXPECT_EQ(row()["stopped"], nullptr);
    EXPECT_EQ(file_url(), proxy_url());
    EXPECT_EQ(running_proxy_pids(*state_), (std::set<pid_t>{proxy_pid()}));
}

TEST_F(InterceptTest, EveryProxyIsToldWhereServeMovedAlsoOneWhoseLaunchWasUnderWay) {
    install_fake(following_verbs);
    auto told = [this](const std::string& name) {
        for (auto& s : starts_of("http"))
            if (std::find(s.args.begin(), s.args.end(), "--server-name=" + name) != s.args.end())
                return read_file(bin_ / fmt::format("stdin-{}.log", s.pid));
        return std::string("<not started>");
    };
    ASSERT_TRUE(start("a", "https://a.example.com/mcp", "cursor"));
    follow_serve_port(*state_, 9300);
    EXPECT_TRUE(wait_until([&] { return told("a") == "ws-inject 9300\n"; })) << told("a");

    // Serve moves while the next launch looks for its port: that proxy was
    // spawned for the old port and is told as it is recorded.
    bool moved = false;
    services_.claim_port = [&](const std::set<std::uint16_t>& in_use, std::uint16_t port) {
        if (!std::exchange(moved, true)) follow_serve_port(*state_, 9400);
        return claim_proxy_port(in_use, port);
    };
    ASSERT_TRUE(start("b", "https://b.example.com/mcp", "cursor"));
    EXPECT_TRUE(wait_until([&] { return told("b") == "ws-inject 9400\n"; })) << told("b");
    EXPECT_TRUE(wait_until([&] { return told("a") == "ws-inject 9300\nws-inject 9400\n"; })) << told("a");

    // A launch after the move is given serve's port by its caller.
    services_.claim_port = claim_proxy_port;
    ASSERT_TRUE(launch_http_intercept(services_, *state_, "c", "https://c.example.com/mcp", "cursor", 9400,
                                      std::nullopt, std::nullopt));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(told("c"), "");
}

TEST_F(InterceptTest, StartPatchesTheClientsFileAndRecordsTheIntercept) {
    write_cursor();
    const std::string url = "https://mcp.example.com/mcp?key=1";
    auto r = start("s", url, "cursor");
    ASSERT_TRUE(r) << r.error();
    const std::string path = cursor_file().string();
    ASSERT_EQ(keys(), std::vector<std::string>{path + "|s"}) << "keyed by the file it resolved";
    const std::uint16_t port = entry(path + "|s")->proxy_port;
    const std::string proxy = fmt::format("http://127.0.0.1:{}/mcp", port);
    EXPECT_EQ(to_json(*r), (nlohmann::ordered_json{{"ok", true},
                                                   {"message", "Config patched \u2014 restart Cursor to apply"},
                                                   {"proxy_url", proxy},
                                                   {"config_path", path}}));
    auto patched = nlohmann::json::parse(read_file(cursor_file()));
    EXPECT_EQ(patched["mcpServers"]["s"]["url"], proxy);
    EXPECT_EQ(patched["mcpServers"]["s"]["__corvid_url"], url);

    auto starts = starts_of("http");
    ASSERT_EQ(starts.size(), 1u);
    // The query (a key) goes in the environment, not on the command line;
    // the client's file, for the proxy's own put-back, goes on it.
    EXPECT_EQ(starts[0].args, (std::vector<std::string>{"http", "--upstream", "https://mcp.example.com/mcp", "--port",
                                                        std::to_string(port), "--ws-inject", "8765", "--server-name=s",
                                                        "--client=cursor", "--config-path", path, "--listen-fd", "3"}));
    EXPECT_EQ(starts[0].upstream_url, url);
    EXPECT_EQ(starts[0].capture_secret, supervisor::testing::capture_secret);
    EXPECT_EQ(starts[0].relay_key, "<unset>");

    // The standard-error lines, also one that is not UTF-8; standard output
    // nowhere.
    const pid_t pid = starts[0].pid;
    ASSERT_TRUE(wait_until([&] { return lines().size() >= 2; }));
    EXPECT_TRUE(has_line(fmt::format("[http-intercept:s] proxy up {}", pid)));
    EXPECT_TRUE(has_line("[http-intercept:s] raw \xEF\xBF\xBD byte"));
    for (auto& l : lines()) EXPECT_EQ(l.find("stdout"), std::string::npos) << l;

    // A second start of the same server, with or without the path, is refused.
    for (std::optional<std::string> given : {std::optional<std::string>(), std::optional<std::string>(path)}) {
        auto again = start("s", url, "cursor", given);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, (HttpInterceptResult{false, "'s' is already being intercepted", std::nullopt, std::nullopt}));
    }
    EXPECT_EQ(starts_of("http").size(), 1u);
    EXPECT_TRUE(process_alive(pid));
}

TEST_F(InterceptTest, CredentialsInTheUrlStayOffTheCommandLine) {
    const std::string url = "https://u:pw-1@mcp.example.com/mcp?key=K-2";
    ASSERT_TRUE(start("s", url, "hermes"));
    const auto s = starts_of("http").back();
    EXPECT_EQ(s.args.at(1), "--upstream");
    EXPECT_EQ(s.args.at(2), "https://mcp.example.com/mcp");
    for (auto& a : s.args) {
        EXPECT_EQ(a.find("pw-1"), std::string::npos) << a;
        EXPECT_EQ(a.find("K-2"), std::string::npos) << a;
    }
    EXPECT_EQ(s.upstream_url, url);
    ASSERT_TRUE(start("plain", "https://h.example.com/mcp", "hermes"));
    EXPECT_EQ(starts_of("http").back().upstream_url, "<unset>");
}

TEST_F(InterceptTest, ListFileHoldsTheEntriesInFieldOrderPrivately) {
    write_cursor();
    ASSERT_TRUE(start("s", "https://mcp.example.com/mcp?key=1", "cursor"));
    ASSERT_TRUE(start("h", "https://h.example.com/", "hermes"));
    const auto a = *entry(cursor_file().string() + "|s");
    const auto b = *entry("hermes:h");
    // Map order: the path sorts before "hermes:h".
    const std::string golden =
        fmt::format(R"([
  {{
    "server_name": "s",
    "original_url": "https://mcp.example.com/mcp?key=1",
    "proxy_url": "http://127.0.0.1:{0}/mcp",
    "proxy_port": {0},
    "source": "cursor",
    "config_path": "{2}",
    "client_label": "Cursor",
    "proxy_pid": {3}
  }},
  {{
    "server_name": "h",
    "original_url": "https://h.example.com/",
    "proxy_url": "http://127.0.0.1:{1}",
    "proxy_port": {1},
    "source": "hermes",
    "config_path": null,
    "client_label": "Hermes",
    "proxy_pid": {4}
  }}
])",
                    a.proxy_port, b.proxy_port, cursor_file().string(), *a.proxy_pid, *b.proxy_pid);
    EXPECT_EQ(read_file(list_file()), golden);
    struct stat st {};
    ASSERT_EQ(::stat(list_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto parsed = parse_http_intercepts(golden);
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->size(), 2u);
    EXPECT_EQ(to_json((*parsed)[1]), to_json(b));

    http_intercept_stop(services_, *state_, cursor_file().string() + "|s");
    http_intercept_stop(services_, *state_, "hermes:h");
    EXPECT_EQ(read_file(list_file()), "[]");
}

TEST_F(InterceptTest, NoConfigurationFileStillStartsTheProxy) {
    auto r = start("s", "https://h.example.com/mcp", "hermes", std::string("/nowhere/config.yaml"));
    ASSERT_TRUE(r) << r.error();
    const std::uint16_t port = entry("hermes:s")->proxy_port;
    const std::string proxy = fmt::format("http://127.0.0.1:{}/mcp", port);
    EXPECT_EQ(*r, (HttpInterceptResult{
                      true,
                      fmt::format("Proxy started on :{} \u2014 Hermes config not found. Point Hermes at {} manually.",
                                  port, proxy),
                      proxy, std::nullopt}));
}

TEST_F(InterceptTest, TakesTheLowestFreePortAboveTheRecordedOnes) {
    record("a", {"a", "https://a", "http://127.0.0.1:9001", 9001, "hermes", std::nullopt, "Hermes"});
    record("b", {"b", "https://b", "http://127.0.0.1:9002", 9002, "hermes", std::nullopt, "Hermes"});
    const std::uint16_t expected = first_free_from(9003);
    ASSERT_TRUE(start("c", "https://c", "hermes"));
    EXPECT_EQ(entry("hermes:c")->proxy_port, expected);
    EXPECT_EQ(starts_of("http").at(0).args.at(4), std::to_string(expected));
}

struct RelayCase {
    const char* name;
    std::optional<std::string> url, key;
    std::vector<std::string> relay_args;
    std::string env_key;
};

TEST_F(InterceptTest, RelayOnlyWithAnAggregatorUrlAndItsKeyOnlyInTheEnvironment) {
    const RelayCase cases[] = {
        {"no url", std::nullopt, "k1", {}, "<unset>"},
        {"empty url", "", "k2", {}, "<unset>"},
        {"url alone", "https://agg.example", std::nullopt, {"--relay-url", "https://agg.example"}, "<unset>"},
        {"url and key", "https://agg.example", "k4", {"--relay-url", "https://agg.example"}, "k4"},
    };
    int n = 0;
    for (const auto& c : cases) {
        settings_.aggregator_url = c.url;
        settings_.aggregator_api_key = c.key;
        const std::string name = fmt::format("s{}", n++);
        ASSERT_TRUE(start(name, "https://h/mcp", "hermes")) << c.name;
        const auto s = starts_of("http").back();
        std::vector<std::string> tail(s.args.begin() + 9, s.args.end() - 2);
        EXPECT_EQ(tail, c.relay_args) << c.name;
        EXPECT_EQ(std::vector<std::string>(s.args.end() - 2, s.args.end()),
                  (std::vector<std::string>{"--listen-fd", "3"}))
            << c.name;
        EXPECT_EQ(s.relay_key, c.env_key) << c.name;
        EXPECT_EQ(s.capture_secret, supervisor::testing::capture_secret) << c.name;
        for (auto& a : s.args) EXPECT_NE(a, "k4") << "the key never on the command line";
    }
}

TEST_F(InterceptTest, FailedStartsPatchAndRecordNothing) {
    write_cursor();
    const std::string before = read_file(cursor_file());
    record("own", {"own", "https://o", "http://127.0.0.1:9555", 9555, "hermes", std::nullopt, "Hermes"});
    const auto keys_before = keys();

    // An upstream that is one of our own proxies.
    for (const char* url : {"http://127.0.0.1:9555/mcp", "http://LOCALHOST:9555"}) {
        auto r = start("s", url, "cursor");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), fmt::format("Failed to start proxy: {} is one of Corvid's own proxies", url));
    }
    // No port that can be bound.
    services_.claim_port = [](const std::set<std::uint16_t>&, std::uint16_t) -> Result<PortHold> {
        return make_error("taken");
    };
    auto none = start("s", "https://h/mcp", "cursor");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Failed to start proxy: no free port from 9001 to 65000");
    services_.claim_port = claim_proxy_port;
    // The exit clean-up has begun.
    state_->closing = true;
    EXPECT_FALSE(start("s", "https://h/mcp", "cursor"));
    state_->closing = false;
    EXPECT_TRUE(starts_of("http").empty());

    // A proxy that ends before it listens.
    install_fake("echo \"http: cannot listen on 127.0.0.1: taken\" >&2; exit 1");
    auto died = start("s", "https://h/mcp", "cursor");
    ASSERT_FALSE(died);
    EXPECT_EQ(died.error(), "Failed to start proxy: http: cannot listen on 127.0.0.1: taken");
    install_fake("exit 3");
    auto silent = start("s", "https://h/mcp", "cursor");
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), "Failed to start proxy: exit code 3, signal none");

    // No sidecar at all.
    fs::remove(bin_ / "corvid-sidecar");
    auto missing = start("s", "https://h/mcp", "cursor");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Sidecar not found: ")) << missing.error();

    EXPECT_EQ(read_file(cursor_file()), before);
    EXPECT_EQ(keys(), keys_before);
    EXPECT_TRUE(state_->processes.empty());
    EXPECT_FALSE(fs::exists(list_file()));
}

TEST_F(InterceptTest, StopAnswersByWhatWasRecorded) {
    const fs::path good = data_ / "good.json", gone = data_ / "gone.json", bad = data_ / "bad.json";
    write_file(good, R"({"mcpServers":{"s":{"url":"http://127.0.0.1:9001/mcp","__corvid_url":"https://o/mcp"}}})");
    write_file(bad, "{not json");
    struct Row {
        std::string key;
        std::optional<fs::path> config;
        HttpInterceptResult reply;
    };
    const Row rows[] = {
        {"none", std::nullopt, {false, "No active intercept for 'none'", std::nullopt, std::nullopt}},
        {"no-config", std::nullopt, {true, "Proxy stopped \u2014 no config was patched", std::nullopt, std::nullopt}},
        {"gone", gone, {true, "Proxy stopped \u2014 config moved, revert manually", std::nullopt, gone.string()}},
        {"bad",
         bad,
         {false, "Proxy stopped \u2014 revert failed: Could not parse config: ", std::nullopt, bad.string()}},
        {"good", good, {true, "Reverted \u2014 restart Cursor to reconnect directly", std::nullopt, good.string()}},
    };
    for (const auto& row : rows) {
        if (row.key == "none") continue;
        std::optional<std::string> path = row.config ? std::optional<std::string>(row.config->string()) : std::nullopt;
        record(row.key, {"s", "https://o/mcp", "http://127.0.0.1:9001/mcp", 9001, "cursor", path, "Cursor"});
    }
    // A process without an entry is still ended.
    auto orphan = common::spawn(common::Command{"/bin/sh", {"-c", "sleep 100 & wait"}, {}, {}});
    ASSERT_TRUE(orphan);
    const pid_t orphan_pid = orphan->child->pid();
    {
        std::lock_guard lock(state_->processes_mutex);
        state_->processes["none"] = std::move(orphan->child);
    }
    for (const auto& row : rows) {
        fs::remove(list_file());
        HttpInterceptResult got = http_intercept_stop(services_, *state_, row.key);
        // The parser's own words follow the prefix.
        if (row.key == "bad" && got.message.starts_with(row.reply.message)) got.message = row.reply.message;
        EXPECT_EQ(got, row.reply) << row.key;
        EXPECT_TRUE(fs::exists(list_file())) << "saved after every stop: " << row.key;
    }
    EXPECT_TRUE(wait_until([&] { return !process_alive(orphan_pid); }));
    EXPECT_EQ(nlohmann::json::parse(read_file(good))["mcpServers"]["s"], (nlohmann::json{{"url", "https://o/mcp"}}));
    EXPECT_EQ(read_file(list_file()), "[]");
}

TEST_F(InterceptTest, StopKillsTheProxyAndPutsTheAddressBack) {
    write_cursor("https://mcp.example.com/mcp");
    ASSERT_TRUE(start("s", "https://mcp.example.com/mcp", "cursor"));
    const pid_t pid = starts_of("http").at(0).pid;
    auto r = http_intercept_stop(services_, *state_, cursor_file().string() + "|s");
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(wait_until([&] { return !process_alive(pid); }));
    EXPECT_EQ(read_file(cursor_file()),
              "{\n  \"mcpServers\": {\n    \"s\": {\n      \"url\": "
              "\"https://mcp.example.com/mcp\"\n    }\n  }\n}");
}

TEST_F(InterceptTest, ConcurrentSavesLeaveTheLaterWholeList) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 15; ++i) {
                const std::string name = fmt::format("s{}-{}", t, i);
                record("hermes:" + name, {name, "https://h/" + name, "http://127.0.0.1:9001/" + name, 9001, "hermes",
                                          std::nullopt, "Hermes"});
                save_http_intercepts(*state_);
            }
        });
    }
    for (auto& t : threads) t.join();
    std::lock_guard lock(state_->entries_mutex);
    EXPECT_EQ(read_file(list_file()), http_intercepts_text(collect_http_intercepts(state_->entries)));
}

// ---- the list file's reader ----------------------------------------------

TEST(ListFile, ReadingRules) {
    const std::string full =
        R"({"server_name":"s","original_url":"u","proxy_url":"p","proxy_port":9001,"source":"cursor","config_path":"/c","client_label":"Cursor"})";
    const std::string no_path =
        R"({"server_name":"s","original_url":"u","proxy_url":"p","proxy_port":65535,"source":"cursor","client_label":"Cursor","extra":[1]})";
    auto ok = parse_http_intercepts("[" + full + "," + no_path + "]  \n");
    ASSERT_TRUE(ok) << ok.error();
    ASSERT_EQ(ok->size(), 2u);
    EXPECT_EQ((*ok)[0].config_path, std::optional<std::string>("/c"));
    EXPECT_EQ((*ok)[1].config_path, std::nullopt);
    EXPECT_EQ((*ok)[1].proxy_port, 65535);

    const std::string bad[] = {
        "[" + full + R"(,{"server_name":"s","original_url":"u","proxy_url":"p","proxy_port":1,"source":"c"}])",
        R"([{"server_name":"s","original_url":"u","proxy_url":"p","proxy_port":65536,"source":"c","client_label":"l"}])",
        R"([{"server_name":"s","original_url":"u","proxy_url":"p","proxy_port":-1,"source":"c","client_label":"l"}])",
        R"([{"server_name":"s","original_url":"u","proxy_url":"p","proxy_port":"9001","source":"c","client_label":"l"}])",
        "[" + full + "] []",
        "{}",
        "",
    };
    for (const auto& text : bad) EXPECT_FALSE(parse_http_intercepts(text)) << text;
}

TEST(ListFile, RandomInputNeverCrashesTheReader) {
    const std::string pieces[] = {
        "[",    "]",  "{",   "}",    ",",    ":", "\"server_name\"", "\"proxy_port\"", "\"x\"",
        "9001", "-1", "1e3", "null", "true", " ", "\"\\u00e9\"",     "\"\\ud800\"",    "\xff"};
    std::mt19937 rng(21);
    for (int i = 0; i < 3000; ++i) {
        std::string text;
        const int n = static_cast<int>(rng() % 24);
        for (int k = 0; k < n; ++k) text += pieces[rng() % std::size(pieces)];
        (void)parse_http_intercepts(text);
    }
}

// ---- the start-up restore -------------------------------------------------

TEST_F(InterceptTest, RestoreWithNothingSavedStartsNothing) {
    restore();
    write_file(list_file(), "[]");
    restore();
    write_file(
        list_file(),
        R"([{"server_name":"s","original_url":"https://h","proxy_url":"p","proxy_port":9001,"source":"hermes"}])");
    restore();
    EXPECT_TRUE(starts_of("http").empty());
    EXPECT_TRUE(keys().empty());
}

TEST_F(InterceptTest, RestoreRelaunchesInFileOrderOnTheSavedPortsWhenFree) {
    write_cursor();
    HeldPort held;
    ASSERT_NE(held.port(), 0);
    const std::uint16_t free_port = first_free_from(held.port() + 1);
    const std::string saved = fmt::format(
        R"([{{"server_name":"s","original_url":"https://mcp.example.com/mcp","proxy_url":"x","proxy_port":{},"source":"cursor","config_path":"{}","client_label":"x"}},
            {{"server_name":"h","original_url":"https://h.example.com","proxy_url":"x","proxy_port":{},"source":"hermes","config_path":null,"client_label":"x"}}])",
        free_port, cursor_file().string(), held.port());
    write_file(list_file(), saved);
    settings_.ws_port = 9444;
    restore();

    auto starts = starts_of("http");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].args.at(2), "https://mcp.example.com/mcp") << "file order";
    EXPECT_EQ(starts[0].args.at(6), "9444") << "ws_port from the settings";
    auto s = entry(cursor_file().string() + "|s");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->proxy_port, free_port) << "a free saved port is kept";
    EXPECT_EQ(s->client_label, "Cursor");
    auto h = entry("hermes:h");
    ASSERT_TRUE(h);
    // A busy one: another from the range (which is the lowest free is the
    // port choice's own test; other programs here may take ports meanwhile).
    EXPECT_NE(h->proxy_port, held.port());
    EXPECT_NE(h->proxy_port, free_port);
    EXPECT_GE(h->proxy_port, first_proxy_port);
    EXPECT_LE(h->proxy_port, last_proxy_port);
    EXPECT_TRUE(lines().size() >= 4) << "only the proxies' own lines";
    for (auto& l : lines()) EXPECT_TRUE(l.starts_with("[http-intercept:")) << l;
}

TEST_F(InterceptTest, RestoreSkipsWhatWasStartedDuringItsWait) {
    write_file(
        list_file(),
        R"([{"server_name":"s","original_url":"https://h/mcp","proxy_url":"x","proxy_port":9001,"source":"hermes","client_label":"x"}])");
    std::promise<void> ended;
    restore_http_intercepts(services_, state_, 400ms, [&] { ended.set_value(); });
    ASSERT_TRUE(start("s", "https://h/mcp", "hermes"));
    ASSERT_EQ(ended.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(starts_of("http").size(), 1u);
}

TEST_F(InterceptTest, RestoreAndStartAtOnceTakeDistinctPorts) {
    write_file(
        list_file(),
        R"([{"server_name":"a","original_url":"https://a/mcp","proxy_url":"x","proxy_port":0,"source":"hermes","client_label":"x"}])");
    std::promise<void> ended;
    restore_http_intercepts(services_, state_, 0ms, [&] { ended.set_value(); });
    ASSERT_TRUE(start("b", "https://b/mcp", "hermes"));
    ASSERT_EQ(ended.get_future().wait_for(30s), std::future_status::ready);
    auto a = entry("hermes:a"), b = entry("hermes:b");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->proxy_port, b->proxy_port);
}

// ---- a client that rewrites its own file meanwhile ------------------------

// Claude Code rewrites ~/.claude.json on its own all the time. Through
// starts and stops, none of its writes is undone (one is allowed: a swap of
// its own between our check and our swap, which it may read past on a busy
// machine), every start that answers ok has patched the file and every stop
// has put the address back, and 300 ms later the file still says so.
TEST_F(InterceptTest, ABusyClientKeepsItsWritesThroughStartsAndStops) {
    // A proxy that never listens: the launch goes on after its short wait.
    install_fake("exec sleep 600");
    services_.ready_limit = 0ms;
    const fs::path file = home_ / ".claude.json";
    const std::string url = "https://mcp.example.com/mcp";
    write_file(file, R"({"clientWrites":0,"mcpServers":{"s":{"type":"http","url":")" + url + R"("}}})");
    client_files::testing::BusyClient client(file);
    // The entry once it is as expected: the client's in-place write may be
    // half done, and a swap of its own that replaced ours is built on again
    // by it a moment later.
    auto server = [&](const auto& expected) {
        nlohmann::json entry;
        for (int k = 0; k < 1000; ++k) {
            auto doc = nlohmann::json::parse(read_file(file), nullptr, false);
            if (doc.is_object() && expected(entry = doc["mcpServers"]["s"])) break;
            std::this_thread::sleep_for(1ms);
        }
        return entry;
    };
    const nlohmann::json original{{"type", "http"}, {"url", url}};
    const std::string key = file.string() + "|s";
    using client_files::testing::shows_after;
    for (int i = 0; i < client_files::testing::busy_client_cycles(); ++i) {
        auto r = start("s", url, "claude_code", file.string());
        ASSERT_TRUE(r) << r.error();
        ASSERT_TRUE(r->ok) << i << ": " << r->message;
        auto patched = server([&](const nlohmann::json& e) { return e.value("url", "") == *r->proxy_url; });
        ASSERT_EQ(patched["url"], *r->proxy_url) << i;
        ASSERT_EQ(patched["__corvid_url"], url) << i;
        // An answer stays true: the change is there a while later.
        EXPECT_TRUE(shows_after(file, [&](const nlohmann::json& d) {
            return d["mcpServers"]["s"].value("url", "") == *r->proxy_url;
        })) << i;
        auto stopped = http_intercept_stop(services_, *state_, key);
        ASSERT_TRUE(stopped.ok) << i << ": " << stopped.message;
        ASSERT_EQ(server([&](const nlohmann::json& e) { return e == original; }), original) << i;
        EXPECT_TRUE(shows_after(file, [&](const nlohmann::json& d) { return d["mcpServers"]["s"] == original; })) << i;
    }
    client.stop();
    std::printf("busy client: %llu writes, %llu undone\n", static_cast<unsigned long long>(client.writes()),
                static_cast<unsigned long long>(client.lost()));
    EXPECT_LE(client.lost(), 1u) << "of " << client.writes();
    EXPECT_GT(client.writes(), 50u);
}

TEST_F(InterceptTest, AStartWhoseFileCannotBePatchedIsRefusedAndLeavesNoProxy) {
    services_.ready_limit = 0ms;
    install_fake("exec sleep 600");
    const fs::path bad = home_ / "bad.json";
    write_file(bad, R"({"mcpServers":{"s":{"url":"https://h/mcp"}})");  // cut short
    auto r = start("s", "https://h/mcp", "cursor", bad.string());
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->ok);
    EXPECT_TRUE(r->message.starts_with("Could not patch " + bad.string() + ": Could not parse config: ")) << r->message;
    EXPECT_EQ(r->config_path, bad.string());
    EXPECT_TRUE(keys().empty());
    ASSERT_EQ(starts_of("http").size(), 1u);
    EXPECT_TRUE(wait_until([&] { return !process_alive(starts_of("http")[0].pid); }));
    EXPECT_FALSE(fs::exists(list_file()));
}

// ---- the repair from the files' own stash --------------------------------

struct RepairCase {
    const char* name;
    std::optional<std::string> list;  // none: no list file
    bool corrupt;
};

// A previous run died with a client's file patched to its proxy: the start
// puts the address back from the file's stash, whatever became of the list.
TEST_F(InterceptTest, StartPutsBackEveryStashWithoutARunningIntercept) {
    const std::string dead =
        R"({"mcpServers":{"s":{"__corvid_url":"https://mcp.example.com/mcp","url":"http://127.0.0.1:9999/mcp"},"t":{"url":"https://t/mcp"}}})";
    const std::string full = fmt::format(
        R"([{{"server_name":"s","original_url":"https://mcp.example.com/mcp","proxy_url":"http://127.0.0.1:9999/mcp","proxy_port":9999,"source":"cursor","config_path":"{}","client_label":"Cursor"}}])",
        cursor_file().string());
    const RepairCase cases[] = {
        {"no list", std::nullopt, false},
        {"an empty list", "[]", false},
        {"a list cut at 120 bytes", full.substr(0, 120), true},
        {"a list that is not UTF-8", "[\xff]", true},
    };
    for (const auto& c : cases) {
        write_file(cursor_file(), dead);
        fs::remove(list_file());
        fs::remove(list_file().string() + ".corrupt");
        if (c.list) write_file(list_file(), *c.list);
        {
            std::lock_guard lock(mutex_);
            lines_.clear();
            events_.clear();
        }
        restore();
        const auto events = this->events();
        auto doc = nlohmann::json::parse(read_file(cursor_file()));
        EXPECT_EQ(doc["mcpServers"]["s"], (nlohmann::json{{"url", "https://mcp.example.com/mcp"}})) << c.name;
        EXPECT_EQ(doc["mcpServers"]["t"], (nlohmann::json{{"url", "https://t/mcp"}})) << c.name;
        EXPECT_TRUE(
            has_line(fmt::format("[http-intercept:s] {} pointed at a proxy that no longer runs: its "
                                 "address is put back",
                                 cursor_file().string())))
            << c.name;
        EXPECT_TRUE(starts_of("http").empty()) << c.name;
        if (c.corrupt) {
            EXPECT_FALSE(fs::exists(list_file())) << c.name;
            EXPECT_EQ(read_file(list_file().string() + ".corrupt"), *c.list) << c.name;
            ASSERT_EQ(events.size(), 1u) << c.name;
            EXPECT_EQ(events[0].first, "http-intercepts-unreadable");
            const std::string said = events[0].second["message"].get<std::string>();
            EXPECT_NE(said.find("kept as " + list_file().string() + ".corrupt"), std::string::npos) << said;
            EXPECT_TRUE(has_line("[http-intercept] " + said)) << c.name;
        } else {
            EXPECT_TRUE(events.empty()) << c.name;
        }
    }
}

// The list names a file no client keeps by default: a project's, in YAML.
// A restored intercept keeps its stash; one whose relaunch failed does not.
TEST_F(InterceptTest, TheRepairAlsoCoversTheListsFilesAndSparesRunningIntercepts) {
    services_.ready_limit = 0ms;
    install_fake("exec sleep 600");
    const fs::path yaml = home_ / "project" / "hermes.yaml";
    write_file(yaml,
               "mcp_servers:\n  a:\n    url: http://127.0.0.1:9998/mcp\n    __corvid_url: https://a/mcp\n"
               "  b:\n    url: http://127.0.0.1:9997/mcp\n    __corvid_url: https://b/mcp\n");
    const std::string list = fmt::format(
        R"([{{"server_name":"a","original_url":"https://a/mcp","proxy_url":"x","proxy_port":0,"source":"hermes","config_path":"{0}","client_label":"Hermes"}},
            {{"server_name":"b","original_url":"http://127.0.0.1:9001/own","proxy_url":"x","proxy_port":0,"source":"hermes","config_path":"{0}","client_label":"Hermes"}}])",
        yaml.string());
    // b's upstream is one of our own proxies' ports: its relaunch fails.
    record("own", {"own", "https://o", "http://127.0.0.1:9001", 9001, "hermes", std::nullopt, "Hermes"});
    write_file(list_file(), list);
    restore();
    const std::string text = read_file(yaml);
    EXPECT_NE(text.find("  a:\n    url: http://127.0.0.1:"), std::string::npos) << text;
    EXPECT_NE(text.find("__corvid_url: https://a/mcp"), std::string::npos) << "a runs: " << text;
    EXPECT_NE(text.find("  b:\n    url: https://b/mcp\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("__corvid_url: https://b/mcp"), std::string::npos) << "b does not run: " << text;
}

}  // namespace
}  // namespace corvid::http_intercept
