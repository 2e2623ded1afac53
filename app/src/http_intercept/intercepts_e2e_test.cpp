// An intercept over the real thing: our serve sidecar with this run's
// capture secret, a real MCP server and the reference client, with the
// client's file patched by http_intercept_start and put back by the stop;
// and the intercept's records while proxy mode stands in for serve, and
// across a saved port change.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "commands/forwarding.h"
#include "common/env.h"
#include "common/instance_lock.h"
#include "common/paths.h"
#include "common/testing/test_support.h"
#include "http_intercept/intercepts.h"
#include "intercept/recent_traces.h"
#include "proxy_control/proxy_control.h"
#include "sidecar/sidecar_state.h"

namespace corvid::http_intercept {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string tests_dir = CORVID_SIDECAR_TESTS_DIR;
const std::string everything = tests_dir + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

bool wait_for_port(std::uint16_t port) {
    for (int i = 0; i < 200; ++i) {
        if (corvid::testing::loopback_accepts(port)) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// A variable of the real environment, which the programs we start inherit,
// for the life of the object.
class RealEnv {
public:
    RealEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = ::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~RealEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    RealEnv(const RealEnv&) = delete;
    RealEnv& operator=(const RealEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

json run_client(const std::string& url) {
    auto out = common::run_to_completion({"node", {"mcp_client.mjs", "http", url}, {}, tests_dir}, 60s);
    if (!out) return json{{"ok", false}, {"error", out.error()}};
    json j = json::parse(out->stdout_bytes, nullptr, false);
    if (j.is_discarded()) return json{{"ok", false}, {"error", out->stdout_bytes + out->stderr_bytes}};
    return j;
}

class InterceptEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        common::set_executable_dir_override(fs::path(CORVID_SIDECAR_BIN).parent_path());
        services_.sidecar.loop = loop_.get_executor();
        services_.sidecar.capture_secret = "e2e-capture-secret";
        services_.sidecar.log = [this](std::string_view prefix, std::string_view message) {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::string(prefix) + std::string(message));
        };
        services_.load_settings = [this] {
            supervisor::SidecarSettings s;
            s.ws_port = ws_port_;
            return s;
        };
        loop_thread_ = std::thread([this] { loop_.run(); });
    }
    void TearDown() override {
        // A serve the supervisor runs ends first, and its supervision with it.
        supervisor::stop_sidecar(*services_.sidecar.handle);
        (void)supervisor::wait_for_monitor_idle(5000ms);
        // Released, proxy mode's sidecar ends with its standard input.
        (void)proxy_.child.take();
        state_->closing = true;
        {
            std::lock_guard lock(state_->processes_mutex);
            for (auto& [k, child] : state_->processes) child->kill_tree();
        }
        for (auto* child : {&serve_, &upstream_})
            if (*child) (*child)->kill_tree();
        work_.reset();
        loop_.stop();
        loop_thread_.join();
        common::set_executable_dir_override({});
    }

    // The messages of one client session in the store at `db`, once every
    // request of it has its answer there (or the wait is over).
    nlohmann::ordered_json session_records(const std::string& db, const json& session_id,
                                           std::size_t requests_expected = 3) {
        nlohmann::ordered_json records = nlohmann::ordered_json::array();
        const std::string session = session_id.dump();
        for (int i = 0; i < 150; ++i) {
            auto traces = intercept::get_recent_traces({}, std::nullopt, db, 60s);
            if (!traces) {
                ADD_FAILURE() << traces.error();
                return records;
            }
            records = nlohmann::ordered_json::array();
            for (const auto& r : (*traces)["traces"])
                if (r["session_id"].dump() == session) records.push_back(r);
            std::size_t answers = 0;
            for (const auto& r : records) answers += r["direction"] == "server->client" && !r["msg_id"].is_null();
            if (answers >= requests_expected) break;
            std::this_thread::sleep_for(100ms);
        }
        return records;
    }

    // Each request of the records with its answer: by message id, how
    // often each came.
    static std::pair<std::map<std::string, int>, std::map<std::string, int>> pairs(
        const nlohmann::ordered_json& records) {
        std::map<std::string, int> requests, responses;
        for (const auto& r : records) {
            if (r["msg_id"].is_null()) continue;
            if (r["direction"] == "client->server")
                ++requests[r["msg_id"].get<std::string>()];
            else
                ++responses[r["msg_id"].get<std::string>()];
        }
        return {requests, responses};
    }

    std::string start_everything() {
        const std::uint16_t up_port = corvid::testing::free_loopback_port();
        upstream_ =
            start({"node", {everything, "streamableHttp"}, {{"PORT", std::to_string(up_port)}}, tests_dir}, up_port);
        return fmt::format("http://127.0.0.1:{}/mcp", up_port);
    }

    // Our serve on ws_port_ with this run's capture secret, and the
    // upstream server: its URL.
    std::string start_serve_and_upstream() {
        serve_ = start(
            {CORVID_SIDECAR_BIN,
             {"serve", "--ws-port", std::to_string(ws_port_), "--db", (dir_ / "traces.db").string()},
             {{"CRVD_AUTH_TOKEN", std::string(64, 'e')}, {"CRVD_CAPTURE_SECRET", services_.sidecar.capture_secret}},
             {}},
            ws_port_);
        return start_everything();
    }

    // The upstream as Cursor's server "everything" (`cursor` names it),
    // intercepted.
    Result<HttpInterceptResult> intercept_for_cursor(const fs::path& cursor, const std::string& up_url) {
        fs::create_directories(cursor.parent_path());
        corvid::testing::write_file(cursor, R"({"mcpServers":{"everything":{"url":")" + up_url + R"("}}})");
        return launch_http_intercept(services_, *state_, "everything", up_url, "cursor", ws_port_, std::nullopt,
                                     std::nullopt);
    }

    // A run other than state_ ends, and its proxies with it.
    static void end_run(HttpInterceptState& run) {
        run.closing = true;
        std::lock_guard lock(run.processes_mutex);
        for (auto& [k, child] : run.processes) child->kill_tree();
    }

    bool has_line_with(std::string_view text) {
        std::lock_guard lock(mutex_);
        for (const auto& l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    std::unique_ptr<common::Child> start(common::Command command, std::uint16_t port) {
        auto spawned = common::spawn(command);
        EXPECT_TRUE(spawned) << spawned.error();
        if (!spawned) return nullptr;
        EXPECT_TRUE(wait_for_port(port)) << command.program << " does not listen on " << port;
        return std::move(spawned->child);
    }

    corvid::testing::TempDir dir_;
    fs::path home_ = dir_ / "home";
    common::ScopedEnv env_{[this](std::string_view n) -> std::optional<std::string> {
        if (n == "APPDATA") return (dir_ / "appdata").string();
        if (n == "HOME" || n == "USERPROFILE") return home_.string();
        return std::nullopt;
    }};
    std::uint16_t ws_port_ = corvid::testing::free_loopback_port();
    // Never destroyed: a child's detached reader thread may still hand the
    // loop an event after the test has ended (stopped, the loop runs none).
    boost::asio::io_context& loop_ = *new boost::asio::io_context(1);
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
        boost::asio::make_work_guard(loop_);
    std::thread loop_thread_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
    InterceptServices services_;
    std::shared_ptr<HttpInterceptState> state_ = std::make_shared<HttpInterceptState>();
    std::unique_ptr<common::Child> serve_, upstream_;
    proxy_control::ProxyState proxy_;
};

TEST_F(InterceptEndToEnd, ARealClientWorksThroughThePatchedFileAndItsRequestsCanBeReplayed) {
    const std::string token = std::string(64, 'e');
    const std::string db = (dir_ / "traces.db").string();
    serve_ = start({CORVID_SIDECAR_BIN,
                    {"serve", "--ws-port", std::to_string(ws_port_), "--db", db},
                    {{"CRVD_AUTH_TOKEN", token}, {"CRVD_CAPTURE_SECRET", services_.sidecar.capture_secret}},
                    {}},
                   ws_port_);
    const std::uint16_t up_port = corvid::testing::free_loopback_port();
    upstream_ =
        start({"node", {everything, "streamableHttp"}, {{"PORT", std::to_string(up_port)}}, tests_dir}, up_port);
    ASSERT_TRUE(serve_ && upstream_);
    const std::string up_url = fmt::format("http://127.0.0.1:{}/mcp", up_port);
    const json direct = run_client(up_url);
    ASSERT_TRUE(direct["ok"].get<bool>()) << direct.dump();

    const fs::path cursor = home_ / ".cursor" / "mcp.json";
    fs::create_directories(cursor.parent_path());
    corvid::testing::write_file(cursor, R"({"mcpServers":{"everything":{"url":")" + up_url + R"("}}})");

    auto result =
        launch_http_intercept(services_, *state_, "everything", up_url, "cursor", ws_port_, std::nullopt, std::nullopt);
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(result->ok) << result->message;
    EXPECT_EQ(result->message, "Config patched \u2014 restart Cursor to apply");
    const std::string patched = json::parse(corvid::testing::read_file(cursor))["mcpServers"]["everything"]["url"];
    EXPECT_EQ(patched, *result->proxy_url);

    const json relayed = run_client(patched);
    ASSERT_TRUE(relayed["ok"].get<bool>()) << relayed.dump();
    EXPECT_EQ(relayed["tools"], direct["tools"]);
    EXPECT_EQ(relayed["call"], direct["call"]);

    // Every message of the session reaches the store: each request with its
    // answer, and the tools/call request replayable.
    nlohmann::ordered_json records;
    const std::string session = relayed["session_id"].dump();
    for (int i = 0; i < 100; ++i) {
        auto traces = intercept::get_recent_traces({}, std::nullopt, db, 60s);
        ASSERT_TRUE(traces) << traces.error();
        records = nlohmann::ordered_json::array();
        for (const auto& r : (*traces)["traces"])
            if (r["session_id"].dump() == session) records.push_back(r);
        std::size_t answers = 0;
        for (const auto& r : records) answers += r["direction"] == "server->client" && !r["msg_id"].is_null();
        if (answers >= 3) break;
        std::this_thread::sleep_for(100ms);
    }
    std::map<std::string, int> requests, responses;
    std::optional<std::int64_t> call_id;
    for (const auto& r : records) {
        if (r["msg_id"].is_null()) continue;
        if (r["direction"] == "client->server") {
            ++requests[r["msg_id"].get<std::string>()];
            if (r["method"] == "tools/call" && r["req_id"].is_number_integer())
                call_id = r["req_id"].get<std::int64_t>();
        } else {
            ++responses[r["msg_id"].get<std::string>()];
        }
    }
    EXPECT_EQ(requests.size(), 3u) << records.dump();
    EXPECT_EQ(requests, responses) << records.dump();
    ASSERT_TRUE(call_id) << "the tools/call request has a req_id: " << records.dump();

    commands::SidecarApi api{std::make_shared<supervisor::SidecarAuth>(), {}};
    api.auth->replace(token, ws_port_);
    auto replay = commands::replay_trace(api, *call_id);
    ASSERT_TRUE(replay) << replay.error();
    EXPECT_EQ((*replay)["ok"], true) << replay->dump();

    auto stopped = http_intercept_stop(services_, *state_, cursor.string() + "|everything");
    EXPECT_EQ(stopped.message, "Reverted \u2014 restart Cursor to reconnect directly");
    EXPECT_EQ(corvid::testing::read_file(cursor),
              "{\n  \"mcpServers\": {\n    \"everything\": {\n      \"url\": \"" + up_url + "\"\n    }\n  }\n}");
}

TEST_F(InterceptEndToEnd, WhileProxyModeRunsAnInterceptsRecordsAreStoredAndReplayable) {
    // Proxy mode's serve keeps the default store, in the data folder.
    RealEnv appdata("APPDATA", (dir_ / "appdata").string());
    const std::string up_url = start_everything();
    ASSERT_TRUE(upstream_);
    const std::uint16_t proxy_port = corvid::testing::free_loopback_port();
    auto status =
        proxy_control::start_http_proxy(services_.sidecar, proxy_, services_.load_settings, up_url, proxy_port);
    ASSERT_TRUE(status) << status.error();
    ASSERT_TRUE(wait_for_port(ws_port_)) << "proxy mode's serve";
    ASSERT_TRUE(wait_for_port(proxy_port));

    auto result =
        launch_http_intercept(services_, *state_, "everything", up_url, "cursor", ws_port_, std::nullopt, std::nullopt);
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(result->proxy_url);
    const json relayed = run_client(*result->proxy_url);
    ASSERT_TRUE(relayed["ok"].get<bool>()) << relayed.dump();

    auto db = common::app_data_dir();
    ASSERT_TRUE(db) << db.error();
    const auto records = session_records((*db / "mcp-traces.db").string(), relayed["session_id"]);
    const auto [requests, responses] = pairs(records);
    EXPECT_EQ(requests.size(), 3u) << records.dump();
    EXPECT_EQ(requests, responses) << records.dump();
    // Replay data is taken only with the run's secret.
    bool replayable = false;
    for (const auto& r : records) replayable |= r["method"] == "tools/call" && r["req_id"].is_number_integer();
    EXPECT_TRUE(replayable) << records.dump();
    EXPECT_FALSE(has_line_with("could not prove"));
}

TEST_F(InterceptEndToEnd, AfterASavedPortChangeTheInterceptsRecordsReachTheNewServe) {
    const std::string db = (dir_ / "traces.db").string();
    supervisor::SidecarSettings settings;
    settings.ws_port = ws_port_;
    settings.db_path = db;
    services_.load_settings = [&settings] { return settings; };
    // As the application wires it: serve's moves reach the intercepts.
    services_.sidecar.serve_port_moved = [state = state_](std::uint16_t port) { follow_serve_port(*state, port); };
    supervisor::start_serve_supervision(services_.sidecar, settings);
    ASSERT_TRUE(wait_for_port(ws_port_));
    const std::string up_url = start_everything();
    ASSERT_TRUE(upstream_);

    auto result =
        launch_http_intercept(services_, *state_, "everything", up_url, "cursor", ws_port_, std::nullopt, std::nullopt);
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(result->proxy_url);
    const json before = run_client(*result->proxy_url);
    ASSERT_TRUE(before["ok"].get<bool>()) << before.dump();
    auto records = session_records(db, before["session_id"]);
    EXPECT_EQ(pairs(records).first.size(), 3u) << records.dump();

    settings.ws_port = corvid::testing::free_loopback_port();
    ASSERT_TRUE(supervisor::follow_saved_port(services_.sidecar, settings));
    ASSERT_TRUE(wait_for_port(settings.ws_port)) << "serve on the new port";
    const json after = run_client(*result->proxy_url);
    ASSERT_TRUE(after["ok"].get<bool>()) << after.dump();

    for (const json* run : {&before, &after}) {
        records = session_records(db, (*run)["session_id"]);
        const auto [requests, responses] = pairs(records);
        EXPECT_EQ(requests.size(), 3u) << records.dump();
        EXPECT_EQ(requests, responses) << records.dump();
    }
}

// Whether `port` can be bound by someone else now (as the proxy binds:
// connections left from an ended listener do not count).
bool port_free_for_others(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return bound;
}

// Whether the process has ended (or is a zombie) by `limit`.
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const std::string stat = corvid::testing::read_file(fmt::format("/proc/{}/stat", pid));
        if (stat.empty() || stat.find(") Z ") != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);
    }
}

pid_t proxy_pid(HttpInterceptState& state, const std::string& key) {
    std::lock_guard lock(state.processes_mutex);
    auto it = state.processes.find(key);
    return it == state.processes.end() || !it->second ? -1 : it->second->pid();
}

TEST_F(InterceptEndToEnd, AProxyLeftByAnEndedRunHoldsItsRecordsAndIsTakenOverWithoutItsPortStandingFree) {
    const std::string token = std::string(64, 'e');
    const std::string db = (dir_ / "traces.db").string();
    auto start_serve = [&] {
        return start({CORVID_SIDECAR_BIN,
                      {"serve", "--ws-port", std::to_string(ws_port_), "--db", db},
                      {{"CRVD_AUTH_TOKEN", token}, {"CRVD_CAPTURE_SECRET", services_.sidecar.capture_secret}},
                      {}},
                     ws_port_);
    };
    serve_ = start_serve();
    const std::string up_url = start_everything();
    ASSERT_TRUE(serve_ && upstream_);
    const fs::path cursor = home_ / ".cursor" / "mcp.json";
    auto result = intercept_for_cursor(cursor, up_url);
    ASSERT_TRUE(result && result->ok) << (result ? result->message : result.error());
    const std::string key = cursor.string() + "|everything";
    const std::uint16_t port = state_->entries.at(key).proxy_port;

    // The run ends without its clean-up: serve goes, the proxy stays.
    pid_t earlier = -1;
    {
        std::lock_guard lock(state_->processes_mutex);
        earlier = state_->processes.at(key)->pid();
        state_->processes.clear();
        state_->holds.clear();
    }
    serve_->kill_tree();
    serve_.reset();
    const json meanwhile = run_client(*result->proxy_url);
    ASSERT_TRUE(meanwhile["ok"].get<bool>()) << "the client keeps working: " << meanwhile.dump();

    // The next run: its serve, then the take-over, watched for a moment
    // in which the port stands free.
    serve_ = start_serve();
    ASSERT_TRUE(serve_);
    auto next = std::make_shared<HttpInterceptState>();
    EXPECT_EQ(adopt_running_proxies(*next), (std::set<pid_t>{earlier}));
    std::atomic<bool> watching{true}, stood_free{false};
    std::thread watch([&] {
        while (watching) {
            if (port_free_for_others(port)) stood_free = true;
            std::this_thread::sleep_for(1ms);
        }
    });
    std::promise<void> restored;
    restore_http_intercepts(services_, next, 0ms, [&] { restored.set_value(); });
    ASSERT_EQ(restored.get_future().wait_for(60s), std::future_status::ready);
    const bool earlier_gone = ends_within(earlier, 10s);
    watching = false;
    watch.join();
    EXPECT_TRUE(earlier_gone) << "the earlier run's proxy ends once it is taken over";
    EXPECT_FALSE(stood_free) << "the port stood free during the take-over";
    ASSERT_TRUE(next->is_recorded(key));
    EXPECT_EQ(next->entries.at(key).proxy_port, port);
    EXPECT_EQ(json::parse(corvid::testing::read_file(cursor))["mcpServers"]["everything"]["url"], *result->proxy_url);
    EXPECT_TRUE(has_line_with(fmt::format("took over :{} from the proxy of an earlier run (pid {})", port, earlier)));
    const json after = run_client(*result->proxy_url);
    ASSERT_TRUE(after["ok"].get<bool>()) << after.dump();

    // What the client did while no serve ran reached the next one.
    for (const json* run : {&meanwhile, &after}) {
        const auto records = session_records(db, (*run)["session_id"]);
        const auto [requests, responses] = pairs(records);
        EXPECT_EQ(requests.size(), 3u) << records.dump();
        EXPECT_EQ(requests, responses) << records.dump();
    }
    next->closing = true;
    std::lock_guard lock(next->processes_mutex);
    for (auto& [k, child] : next->processes) child->kill_tree();
}

// Proxies left running by a run that ended without its clean-up, when the
// session ends (a logout sends SIGTERM, SIGHUP or SIGINT): with no window of
// ours running each puts its own entry back before its port is let go; a
// window that runs (it holds the data folder's lock) puts the file back
// itself, and a take-over (SIGUSR1) leaves the file to the run that takes
// over.
TEST_F(InterceptEndToEnd, ALeftOverProxyEndedWithNoWindowPutsItsEntryBackBeforeItsPortIsFree) {
    // The proxies find this data folder, and its lock, as the window does.
    RealEnv appdata("APPDATA", (dir_ / "appdata").string());
    const std::string up_url = start_serve_and_upstream();
    ASSERT_TRUE(serve_ && upstream_);
    const struct {
        const char* server;
        int signal;
        bool window_runs;
        bool put_back;
    } cases[] = {
        {"term", SIGTERM, false, true},
        {"hup", SIGHUP, false, true},
        {"int-beside-a-window", SIGINT, true, false},
        {"taken-over", SIGUSR1, false, false},
    };
    const fs::path cursor = home_ / ".cursor" / "mcp.json";
    fs::create_directories(cursor.parent_path());
    json file{{"mcpServers", json::object()}};
    for (const auto& c : cases) file["mcpServers"][c.server] = {{"url", up_url}};
    corvid::testing::write_file(cursor, file.dump());
    struct Proxy {
        std::uint16_t port;
        pid_t pid;
        std::string url;
    };
    std::map<std::string, Proxy> proxies;
    for (const auto& c : cases) {
        auto r =
            launch_http_intercept(services_, *state_, c.server, up_url, "cursor", ws_port_, std::nullopt, std::nullopt);
        ASSERT_TRUE(r && r->ok) << c.server << ": " << (r ? r->message : r.error());
        const std::string key = cursor.string() + "|" + c.server;
        proxies[c.server] = {state_->entries.at(key).proxy_port, proxy_pid(*state_, key), *r->proxy_url};
    }
    {
        std::lock_guard lock(state_->processes_mutex);
        state_->processes.clear();
        state_->holds.clear();
    }
    auto url_of = [&](const char* server) {
        auto doc = json::parse(corvid::testing::read_file(cursor), nullptr, false);
        return doc.is_object() ? doc["mcpServers"][server].value("url", "") : std::string();
    };
    auto data = common::app_data_dir();
    ASSERT_TRUE(data);
    fs::create_directories(*data);
    for (const auto& c : cases) {
        const Proxy& proxy = proxies[c.server];
        // A window's hold on the lock, as claim_single_instance takes it.
        const int window = c.window_runs ? ::open((*data / common::instance_lock_file_name).c_str(),
                                                  O_RDWR | O_CREAT | O_CLOEXEC, 0600)
                                         : -1;
        if (c.window_runs) {
            ASSERT_EQ(::flock(window, LOCK_EX | LOCK_NB), 0);
        }
        // The port looked at first: a file that still names it afterwards
        // named it while it stood free.
        std::atomic<bool> watching{true}, free_while_named{false};
        std::thread watch([&] {
            while (watching) {
                if (port_free_for_others(proxy.port) && url_of(c.server) == proxy.url) free_while_named = true;
                std::this_thread::sleep_for(1ms);
            }
        });
        ASSERT_EQ(::kill(proxy.pid, c.signal), 0);
        const bool ended = ends_within(proxy.pid, 20s);
        watching = false;
        watch.join();
        if (window >= 0) ::close(window);
        ASSERT_TRUE(ended) << c.server;
        EXPECT_EQ(url_of(c.server), c.put_back ? up_url : proxy.url) << c.server;
        if (c.put_back) {
            EXPECT_FALSE(free_while_named) << c.server << ": its port stood free while the file named it";
        }
    }
    // Each put back only its own entry.
    for (const auto& c : cases)
        if (!c.put_back) {
            EXPECT_EQ(url_of(c.server), proxies[c.server].url) << c.server;
        }
}

// Another user's server on the machine, binding an intercept's port over and
// over as servers bind (with and without SO_REUSEADDR and SO_REUSEPORT), as
// `nobody`: "ready {uid}" once it runs, "bound {how}" for each bind that
// succeeded, "credentials" for each request it received with a bearer
// token. It ends when its standard input does.
constexpr const char* squatter = R"(import select, socket, sys
port = int(sys.argv[1])
print("ready", __import__("os").getuid(), flush=True)
while True:
    if select.select([sys.stdin], [], [], 0)[0] and not sys.stdin.readline():
        break
    for addr, ra, rp in [(a, r, p) for a in ("127.0.0.1", "0.0.0.0") for r in (0, 1) for p in (0, 1)]:
        s = socket.socket()
        if ra: s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if rp: s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        try:
            s.bind((addr, port))
            s.listen(64)
        except OSError:
            s.close()
            continue
        print("bound", addr, "reuseaddr" if ra else "", "reuseport" if rp else "", flush=True)
        s.settimeout(0.3)
        try:
            while True:
                c, _ = s.accept()
                c.settimeout(0.3)
                try:
                    if b"Bearer" in c.recv(65536): print("credentials", flush=True)
                except OSError:
                    pass
                c.close()
        except OSError:
            pass
        s.close()
)";

// One request as a running client sends it, credentials and all; its
// answer is not waited for.
void send_with_credentials(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const timeval limit{0, 200000};
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
        const std::string request = fmt::format(
            "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer sk-client-secret\r\n"
            "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
            body.size(), body);
        (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    }
    ::close(fd);
}

TEST_F(InterceptEndToEnd, AnotherUserNeverTakesTheInterceptsPortAcrossProxyKillsAndProgramRestarts) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root, to run another user's program (setpriv)";
    const std::string up_url = start_serve_and_upstream();
    ASSERT_TRUE(serve_ && upstream_);
    // Every kill is answered with a restart.
    services_.sidecar.timings.max_restarts = 1000;
    const fs::path cursor = home_ / ".cursor" / "mcp.json";
    auto result = intercept_for_cursor(cursor, up_url);
    ASSERT_TRUE(result && result->ok) << (result ? result->message : result.error());
    const std::string key = cursor.string() + "|everything";
    const std::uint16_t port = state_->entries.at(key).proxy_port;

    auto squatting = common::spawn(
        {"/usr/bin/setpriv",
         {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c", squatter, std::to_string(port)},
         {},
         {}});
    ASSERT_TRUE(squatting) << squatting.error();
    std::vector<std::string> said;
    auto read_said = [&](std::chrono::milliseconds wait) {
        bool timed_out = false;
        while (auto event = squatting->events->recv_for(wait, &timed_out)) {
            if (event->kind == common::ProcessEvent::Kind::Stdout) said.push_back(event->text);
            wait = 0ms;
        }
    };
    for (int i = 0; i < 100 && said.empty(); ++i) read_said(100ms);
    ASSERT_EQ(said, std::vector<std::string>{"ready 65534"});

    // The client goes on sending meanwhile.
    std::atomic<bool> sending{true};
    std::thread client([&] {
        while (sending) {
            send_with_credentials(port);
            std::this_thread::sleep_for(5ms);
        }
    });
    auto binds = [&] {
        read_said(0ms);
        return std::count_if(said.begin(), said.end(), [](const std::string& l) { return l != "ready 65534"; });
    };

    for (int kill = 0; kill < 20; ++kill) {
        const pid_t pid = proxy_pid(*state_, key);
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        bool restarted = false;
        for (int i = 0; i < 600 && !restarted; ++i) {
            const pid_t now = proxy_pid(*state_, key);
            restarted = now > 0 && now != pid;
            if (!restarted) std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(restarted) << "kill " << kill << ": no restart";
    }
    const auto after_kills = binds();

    // Restarts of the program: each run ends without its clean-up (its
    // proxy goes on, its own sockets close), and the next takes it over.
    std::vector<std::shared_ptr<HttpInterceptState>> runs{state_};
    for (int restart = 0; restart < 20; ++restart) {
        auto& ended = *runs.back();
        ended.closing = true;
        {
            std::lock_guard lock(ended.processes_mutex);
            ended.processes.clear();
            ended.holds.clear();
        }
        auto next = std::make_shared<HttpInterceptState>();
        // The proxy restarted last may still be between its fork and its
        // exec (a busy machine makes that moment long): it is ours to adopt
        // once it runs the sidecar.
        std::size_t adopted = 0;
        for (int i = 0; i < 100 && (adopted = adopt_running_proxies(*next).size()) == 0; ++i)
            std::this_thread::sleep_for(50ms);
        ASSERT_EQ(adopted, 1u) << "restart " << restart;
        std::promise<void> restored;
        restore_http_intercepts(services_, next, 0ms, [&] { restored.set_value(); });
        ASSERT_EQ(restored.get_future().wait_for(60s), std::future_status::ready);
        ASSERT_TRUE(next->is_recorded(key)) << "restart " << restart;
        ASSERT_EQ(next->entries.at(key).proxy_port, port);
        runs.push_back(next);
    }
    sending = false;
    client.join();
    const auto after_restarts = binds() - after_kills;
    EXPECT_EQ(after_kills, 0) << "binds by another user over 20 kills of the proxy";
    EXPECT_EQ(after_restarts, 0) << "binds by another user over 20 restarts of the program";
    for (const auto& line : said) EXPECT_NE(line, "credentials");
    EXPECT_EQ(json::parse(corvid::testing::read_file(cursor))["mcpServers"]["everything"]["url"], *result->proxy_url);
    const json works = run_client(*result->proxy_url);
    EXPECT_TRUE(works["ok"].get<bool>()) << works.dump();

    squatting->child->kill_tree();
    end_run(*runs.back());
}

// Two runs of ours (each its own data folder) starting intercepts at the
// same moment: each port is one run's alone.
TEST_F(InterceptEndToEnd, TwoRunsStartingAtOnceNeverShareAPort) {
    const std::string up_url = start_serve_and_upstream();
    ASSERT_TRUE(serve_ && upstream_);
    // Both have their port before either starts its proxy.
    std::mutex mutex;
    std::condition_variable both;
    int ready = 0;
    services_.claim_port = [&](const std::set<std::uint16_t>& in_use, std::uint16_t port) {
        auto held = claim_proxy_port(in_use, port);
        if (held) {
            std::unique_lock lock(mutex);
            ++ready;
            both.notify_all();
            both.wait_for(lock, 10s, [&] { return ready >= 2; });
        }
        return held;
    };
    auto other = std::make_shared<HttpInterceptState>();
    std::optional<Result<HttpInterceptResult>> first, second;
    std::thread a([&] {
        first = launch_http_intercept(services_, *state_, "a", up_url, "hermes", ws_port_, std::nullopt, std::nullopt);
    });
    std::thread b([&] {
        second = launch_http_intercept(services_, *other, "b", up_url, "hermes", ws_port_, std::nullopt, std::nullopt);
    });
    a.join();
    b.join();
    ASSERT_TRUE(*first && (*first)->ok) << (*first ? (*first)->message : first->error());
    ASSERT_TRUE(*second && (*second)->ok) << (*second ? (*second)->message : second->error());
    EXPECT_NE(state_->entries.at("hermes:a").proxy_port, other->entries.at("hermes:b").proxy_port);
    end_run(*other);
}

}  // namespace
}  // namespace corvid::http_intercept
