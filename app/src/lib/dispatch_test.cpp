/*
 * Tests the dispatcher against the program's real rows. Rows are either kept as they are or
 * plugged with bodies that record what they were given. FakeLoop makes the test thread the loop
 * thread and holds posted tasks until run_pending is called, so inline and deferred paths can be
 * told apart. RecordingResponder keeps every reply so each test can check both what a call
 * answered and that it answered exactly once. The parameterised cases drive argument reading
 * through dispatch_command; the remaining tests cover unknown names, list order, threading,
 * failure handling, table building, late answers and the settings file.
 */
#include "lib/dispatch.h"

#include "aggregator_setup/deploy_config.h"
#include "commands/export_format.h"
#include "commands/settings.h"
#include "lib/app_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/env.h"
#include "common/testing/test_support.h"

namespace corvid::lib {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

// The loop thread is the test's own; posted tasks wait until run.
class FakeLoop : public platform::EventLoop {
public:
    // Tasks are only queued here, and nothing runs until run_pending, which lets a test see a
    // posted call before it is answered.
    void post(std::function<void()> task) override {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    // The loop thread is whichever thread built this object, normally the test's own.
    bool is_loop_thread() const override { return std::this_thread::get_id() == owner_; }
    void run_pending() {
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard lock(mutex_);
            // Swapping under the lock and running outside it lets a task post again without
            // deadlock; such new tasks wait for the next run_pending.
            tasks.swap(tasks_);
        }
        for (auto& t : tasks) t();
    }

private:
    std::thread::id owner_ = std::this_thread::get_id();
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
};

class RecordingResponder : public Responder {
public:
    // Every reply is recorded, including a second or later one, so answers() can expose a call
    // that answered twice.
    void resolve(IpcJson value) override { record("value: " + value.dump()); }
    void reject(std::string error) override { record("error: " + error); }

    int answers() const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(replies_.size());
    }
    // The first reply, waiting for it up to a few seconds.
    std::string wait() {
        std::unique_lock lock(mutex_);
        // After five seconds a missing reply becomes the string "<no reply>", so a comparison
        // fails instead of the test hanging.
        if (!cv_.wait_for(lock, 5s, [&] { return !replies_.empty(); })) return "<no reply>";
        return replies_.front();
    }

private:
    void record(std::string reply) {
        {
            std::lock_guard lock(mutex_);
            replies_.push_back(std::move(reply));
        }
        // The notify happens after the lock is released, and it wakes wait() for the first reply.
        cv_.notify_all();
    }
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> replies_;
};

// How a body saw one argument, as JSON: an absent one is "<absent>".
ordered_json describe_value(const ArgValue& v) {
    // The pointer form of any_cast returns null on a type mismatch, so each check falls through to
    // the next. An empty value stands for an optional argument that was absent or null.
    if (!v.has_value()) return "<absent>";
    if (auto* x = std::any_cast<json>(&v)) return ordered_json{{"json", *x}};
    if (auto* x = std::any_cast<commands::Settings>(&v)) return ordered_json{{"settings", x->ws_port}};
    if (auto* x = std::any_cast<aggregator_setup::DeployConfig>(&v)) return ordered_json{{"deploy", x->port}};
    // The enum value indexes the table of format names, so the body's view prints as "otel" rather
    // than as a number.
    if (auto* x = std::any_cast<commands::ExportFormat>(&v))
        return std::string(commands::export_format_names[static_cast<std::size_t>(*x)]);
    if (auto* x = std::any_cast<std::string>(&v)) return *x;
    if (auto* x = std::any_cast<std::uint16_t>(&v)) return *x;
    if (auto* x = std::any_cast<std::uint32_t>(&v)) return *x;
    if (auto* x = std::any_cast<std::int64_t>(&v)) return *x;
    if (auto* x = std::any_cast<bool>(&v)) return *x;
    if (auto* x = std::any_cast<std::vector<std::string>>(&v)) return *x;
    // A type not listed above shows up here, which makes a reply mismatch point to the missing
    // case.
    return "<unknown type>";
}

// The program's own rows, over a fresh state, with no dialogs, URL opener
// or restart.
CommandBodies program_bodies() {
    // The state is fresh and there are no dialogs, URL opener or restart hook. A failure to build
    // the table throws, so every test using these bodies fails loudly instead of dispatching into
    // a partial table.
    auto bodies = app_bodies(make_app_state({}), nullptr, {}, {});
    if (!bodies) throw std::logic_error(bodies.error());
    return std::move(*bodies);
}

// The program's rows, each body answering with the arguments it received.
CommandBodies recording_bodies() {
    CommandBodies bodies = program_bodies();
    // Every name comes from command_table, so plug always finds it and its return value is not
    // needed.
    for (const auto& row : command_table()) {
        bodies.plug(row.name, [](const Args& args) -> BodyResult {
            ordered_json out = ordered_json::array();
            // Arguments are described in the row's declared order, so an expected reply such as
            // ["s","u","cursor",8765,"<absent>"] lists them by position.
            for (std::size_t i = 0; i < args.size(); ++i) out.push_back(describe_value(args.value(i)));
            return out;
        });
    }
    return bodies;
}

struct Call {
    const char* name;
    // A null body makes the test send two raw bytes instead of JSON, which checks how rows treat a
    // bytes payload.
    const char* body;  // JSON text; nullptr: a raw-bytes body
    std::string reply;
    // gtest uses PrintTo to show a failing parameter as the command name and its body.
    friend void PrintTo(const Call& c, std::ostream* os) { *os << c.name << " " << (c.body ? c.body : "<bytes>"); }
};

// This builds the exact rejection text expected for an argument that fails to read, naming the key
// and the command.
std::string invalid(const char* key, const char* command, const std::string& detail) {
    return fmt::format("error: invalid args `{}` for command `{}`: {}", key, command, detail);
}

// The cases show that keys are camelCase, so ws_port does not count as wsPort. A null optional
// reads as absent, while a null required value such as arguments reads as JSON null. Numbers must
// fit their type: 70000 and -1 overflow u16, 4294967296 is one past the u32 maximum, and the i64
// minimum is accepted. Rows without arguments accept extra keys, null and raw bytes, while
// export_trace rejects raw bytes.
const Call calls[] = {
    {"http_intercept_start", R"({"serverName":"s","url":"u","source":"cursor","ws_port":8765})",
     invalid("wsPort", "http_intercept_start", "command http_intercept_start missing required key wsPort")},
    {"http_intercept_start", R"({"serverName":"s","url":"u","source":"cursor","wsPort":8765,"configPath":null})",
     R"(value: ["s","u","cursor",8765,"<absent>"])"},
    {"mcp_scan", R"({"ws_port":8765})", R"(value: ["<absent>","<absent>","<absent>"])"},
    {"mcp_scan", R"({"noHttp":true,"folders":["/a"],"wsPort":9000})", R"(value: [true,["/a"],9000])"},
    {"start_http_proxy", R"({"upstream":"http://x","port":70000})",
     invalid("port", "start_http_proxy", "invalid value: integer `70000`, expected u16")},
    {"start_http_proxy", R"({"upstream":"http://x","port":-1})",
     invalid("port", "start_http_proxy", "invalid value: integer `-1`, expected u16")},
    {"start_http_proxy", R"({"upstream":"http://x","port":8080.5})",
     invalid("port", "start_http_proxy", "invalid type: floating point `8080.5`, expected u16")},
    {"start_http_proxy", R"({"upstream":"http://x","port":"8080"})",
     invalid("port", "start_http_proxy", "invalid type: string \"8080\", expected u16")},
    {"get_recent_traces", "{}", R"(value: ["<absent>","<absent>"])"},
    {"get_recent_traces", R"({"limit":null})", R"(value: ["<absent>","<absent>"])"},
    {"get_recent_traces", R"({"limit":4294967296})",
     invalid("limit", "get_recent_traces", "invalid value: integer `4294967296`, expected u32")},
    {"test_pipeline", "{}", R"(value: ["<absent>","<absent>"])"},
    {"mcp_call_tool", R"({"toolName":"echo","arguments":null})",
     R"(value: ["<absent>","<absent>","echo",{"json":null},"<absent>","<absent>"])"},
    {"mcp_call_tool", R"({"toolName":"echo"})",
     invalid("arguments", "mcp_call_tool", "command mcp_call_tool missing required key arguments")},
    {"http_intercept_start", R"({"source":"x","wsPort":1})",
     invalid("serverName", "http_intercept_start", "command http_intercept_start missing required key serverName")},
    {"replay_trace", R"({"traceId":"12"})",
     invalid("traceId", "replay_trace", "invalid type: string \"12\", expected i64")},
    {"replay_trace", R"({"traceId":-9223372036854775808})", R"(value: [-9223372036854775808])"},
    {"get_sidecar_auth", R"({"extra":1})", "value: []"},
    {"get_sidecar_auth", "{}", "value: []"},
    {"get_sidecar_auth", "null", "value: []"},
    {"get_sidecar_auth", nullptr, "value: []"},
    {"export_trace", nullptr,
     invalid("payload", "export_trace",
             "command export_trace expected a value for key payload but the IPC call used a bytes payload")},
    {"export_trace", R"({"payload":"p","format":"xml"})",
     invalid("format", "export_trace", "unknown variant `xml`, expected one of `jsonl`, `csv`, `otel`")},
    {"export_trace", R"({"payload":"p","format":"otel","defaultName":null})", R"(value: ["p","otel","<absent>"])"},
    {"aggregator_deploy", R"({"config":{"port":8080,"api_key":"k"}})",
     invalid("config", "aggregator_deploy", "missing field `pg_password`")},
    {"aggregator_deploy", R"({"config":{"port":8080,"api_key":"k","pg_password":"p","image":null}})",
     R"(value: [{"deploy":8080}])"},
    {"aggregator_deploy", R"({"config":[8080,"k","p"]})",
     invalid("config", "aggregator_deploy", "invalid type: sequence, expected struct DeployConfig")},
    {"aggregator_deploy", R"({"config":"x"})",
     invalid("config", "aggregator_deploy", "invalid type: string \"x\", expected struct DeployConfig")},
    {"set_settings", R"({"settings":{"theme":"dark","auto_replay":false}})",
     invalid("settings", "set_settings", "missing field `ws_port`")},
    {"set_settings", R"({"settings":{"ws_port":1,"theme":"dark","auto_replay":false}})", R"(value: [{"settings":1}])"},
    {"delete_session", R"("not an object")",
     invalid("sessionId", "delete_session", "command delete_session missing required key sessionId")},
    {"oauth_open_browser", R"({"url":null})",
     invalid("url", "oauth_open_browser", "invalid type: null, expected a string")},
    {"oauth_configure", R"({"config":{"b":[1,2]}})", R"(value: [{"json":{"b":[1,2]}}])"},
};

class DispatchArgsTest : public ::testing::TestWithParam<Call> {};

TEST_P(DispatchArgsTest, BodyReceivesWhatTheRowReads) {
    const auto& c = GetParam();
    FakeLoop loop;
    const CommandBodies bodies = recording_bodies();
    auto responder = std::make_shared<RecordingResponder>();
    // Missing JSON stands for raw bytes, so the same case table also covers bytes payloads.
    IpcPayload payload = c.body ? IpcPayload(json::parse(c.body)) : IpcPayload(RawBytes{"\x01\x02"});
    ASSERT_TRUE(dispatch_command(bodies, loop, c.name, std::move(payload), responder));
    const auto& row = command_table()[*find_command(c.name)];
    // Only inline rows are answered before dispatch returns, because FakeLoop runs on this thread
    // and such a call is not posted.
    if (row.runs == Runs::inline_on_loop) {
        EXPECT_EQ(responder->answers(), 1) << "answered before dispatch returned";
    }
    EXPECT_EQ(responder->wait(), c.reply);
    // The short pause gives a late second reply time to arrive, so the final count can catch a
    // double answer.
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(responder->answers(), 1);
}

INSTANTIATE_TEST_SUITE_P(Calls, DispatchArgsTest, ::testing::ValuesIn(calls));

TEST(Dispatch, NamesOutsideTheTableAreNotHandled) {
    FakeLoop loop;
    const CommandBodies bodies = recording_bodies();
    using namespace std::string_literals;
    // Each of these names misses the exact match: a change of case, a leading or trailing space,
    // the empty name, a plugin-style name, or a trailing embedded NUL that makes the length
    // differ.
    for (const std::string& name : {"Get_Settings"s, "GET_SETTINGS"s, "get_settings "s, " get_settings"s, ""s,
                                    "plugin:app|version"s, "get_settings\0"s}) {
        auto responder = std::make_shared<RecordingResponder>();
        EXPECT_FALSE(dispatch_command(bodies, loop, name, json::object(), responder)) << name;
        std::this_thread::sleep_for(5ms);
        // A rejected name must get no reply at all from the dispatcher, because the bridge answers
        // it instead.
        EXPECT_EQ(responder->answers(), 0) << "the bridge answers: Command " << name << " not found";
    }
}

TEST(Dispatch, TableHasThe38RowsInOrder) {
    const std::vector<std::string_view> names = {"get_settings",
                                                 "set_settings",
                                                 "restart_app",
                                                 "aggregator_docker_status",
                                                 "aggregator_deploy",
                                                 "aggregator_down",
                                                 "aggregator_compose_running",
                                                 "aggregator_health",
                                                 "aggregator_lan_ips",
                                                 "get_sidecar_auth",
                                                 "replay_trace",
                                                 "export_trace",
                                                 "import_trace",
                                                 "delete_session",
                                                 "list_db_sessions",
                                                 "session_results",
                                                 "check_conformance",
                                                 "check_for_updates",
                                                 "download_and_install_update",
                                                 "start_http_proxy",
                                                 "stop_proxy",
                                                 "get_proxy_status",
                                                 "mcp_scan",
                                                 "mcp_discover",
                                                 "mcp_call_tool",
                                                 "test_pipeline",
                                                 "intercept_start",
                                                 "intercept_stop",
                                                 "get_recent_traces",
                                                 "get_sidecar_path",
                                                 "http_intercept_start",
                                                 "http_intercept_stop",
                                                 "list_http_intercepts",
                                                 "oauth_configure",
                                                 "oauth_get_status",
                                                 "oauth_clear",
                                                 "oauth_refresh",
                                                 "oauth_open_browser"};
    // The inline names are expected in list order, because they are collected while walking the
    // whole table.
    const std::vector<std::string_view> inline_rows = {
        "get_settings",        "set_settings",         "restart_app",       "get_sidecar_auth",
        "start_http_proxy",    "stop_proxy",           "get_proxy_status",  "http_intercept_start",
        "http_intercept_stop", "list_http_intercepts", "oauth_open_browser"};
    std::vector<std::string_view> got, got_inline;
    for (const auto& row : command_table()) {
        got.push_back(row.name);
        if (row.runs == Runs::inline_on_loop) got_inline.push_back(row.name);
    }
    EXPECT_EQ(got, names);
    EXPECT_EQ(got_inline, inline_rows);
}

TEST(Dispatch, InlineRowsRunOnTheLoopAndSpawnedRowsOnAWorker) {
    FakeLoop loop;
    CommandBodies bodies = program_bodies();
    std::thread::id inline_thread, task_thread;
    // The atomics carry the flags across threads: dispatched is set only after dispatch_command
    // returns.
    std::atomic<bool> dispatched{false}, ran_after_dispatch{false};
    bodies.plug("get_proxy_status", [&](const Args&) -> BodyResult {
        inline_thread = std::this_thread::get_id();
        return ordered_json{{"running", false}, {"mode", nullptr}, {"summary", nullptr}};
    });
    bodies.plug("list_db_sessions", [&](const Args&) -> BodyResult {
        task_thread = std::this_thread::get_id();
        // The sleep lets the test thread return from dispatch and set dispatched first, so a true
        // ran_after_dispatch proves the body did not run inside the call.
        std::this_thread::sleep_for(20ms);
        ran_after_dispatch = dispatched.load();
        return ordered_json::array();
    });

    auto s = std::make_shared<RecordingResponder>();
    ASSERT_TRUE(dispatch_command(bodies, loop, "get_proxy_status", json::object(), s));
    EXPECT_EQ(s->answers(), 1);
    // An inline row called on the loop thread runs right away, on the caller's thread.
    EXPECT_EQ(inline_thread, std::this_thread::get_id());
    // ordered_json keeps the insertion order, so the reply text keeps running, mode and summary in
    // that order.
    EXPECT_EQ(s->wait(), R"(value: {"running":false,"mode":null,"summary":null})") << "fields keep their order";

    auto a = std::make_shared<RecordingResponder>();
    ASSERT_TRUE(dispatch_command(bodies, loop, "list_db_sessions", json::object(), a));
    dispatched = true;
    EXPECT_EQ(a->wait(), "value: []");
    EXPECT_NE(task_thread, std::this_thread::get_id());
    EXPECT_TRUE(ran_after_dispatch);
}

TEST(Dispatch, InlineRowCalledOffTheLoopStillRunsOnIt) {
    FakeLoop loop;
    CommandBodies bodies = program_bodies();
    std::thread::id ran_on;
    bodies.plug("stop_proxy", [&](const Args&) {
        ran_on = std::this_thread::get_id();
        return into_ipc_result({});
    });
    auto r = std::make_shared<RecordingResponder>();
    // Dispatch happens on another thread, which is not the loop thread, so the inline row is
    // posted instead of run.
    std::thread([&] { EXPECT_TRUE(dispatch_command(bodies, loop, "stop_proxy", json::object(), r)); }).join();
    EXPECT_EQ(r->answers(), 0);
    // The posted call runs only now, on the test thread, which is the loop thread.
    loop.run_pending();
    EXPECT_EQ(r->wait(), "value: null");
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(Dispatch, SpawnedCallsAnswerInTheOrderTheyFinish) {
    FakeLoop loop;
    CommandBodies bodies = program_bodies();
    std::mutex order_mutex;
    std::vector<std::string> order;
    bodies.plug("aggregator_health", [&](const Args& args) -> BodyResult {
        const auto& url = args.get<std::string>(0);
        // The slow call sleeps 300 ms and the fast one 10 ms, so if the calls ran one after
        // another, slow would finish first.
        std::this_thread::sleep_for(url == "slow" ? 300ms : 10ms);
        std::lock_guard lock(order_mutex);
        order.push_back(url);
        return ordered_json(true);
    });
    auto slow = std::make_shared<RecordingResponder>();
    auto fast = std::make_shared<RecordingResponder>();
    ASSERT_TRUE(dispatch_command(bodies, loop, "aggregator_health", json{{"url", "slow"}}, slow));
    ASSERT_TRUE(dispatch_command(bodies, loop, "aggregator_health", json{{"url", "fast"}}, fast));
    EXPECT_EQ(fast->wait(), "value: true");
    EXPECT_EQ(slow->wait(), "value: true");
    // fast is recorded before slow, which shows the two spawned calls ran at the same time.
    EXPECT_EQ(order, (std::vector<std::string>{"fast", "slow"}));
}

TEST(Dispatch, EveryCallIsAnsweredOnce) {
    FakeLoop loop;
    CommandBodies bodies = program_bodies();
    // A std::exception is rejected with its own message, and a non-standard throw is rejected with
    // the generic text.
    bodies.plug("get_sidecar_auth", [](const Args&) -> BodyResult { throw std::runtime_error("lock poisoned"); });
    bodies.plug("import_trace", [](const Args&) -> BodyResult { throw 42; });
    // The real row would ask the update feed on the internet.
    bodies.plug("check_for_updates",
                [](const Args&) -> BodyResult { return make_error("the update feed could not be reached: offline"); });
    struct Case {
        const char* name;
        std::string reply;
    } cases[] = {
        {"get_sidecar_auth", "error: lock poisoned"},
        {"import_trace", "error: command import_trace failed"},
        {"check_for_updates", "error: the update feed could not be reached: offline"},
        {"restart_app", "error: restart_app is not available in this build"},
    };
    for (const auto& c : cases) {
        auto r = std::make_shared<RecordingResponder>();
        ASSERT_TRUE(dispatch_command(bodies, loop, c.name, json::object(), r));
        EXPECT_EQ(r->wait(), c.reply) << c.name;
        std::this_thread::sleep_for(10ms);
        EXPECT_EQ(r->answers(), 1) << c.name;
    }
}

TEST(Dispatch, AggregatorRowsHaveTheirBodies) {
    FakeLoop loop;
    const CommandBodies bodies = program_bodies();
    auto r = std::make_shared<RecordingResponder>();
    // The real health row answers false for this URL instead of rejecting it.
    ASSERT_TRUE(dispatch_command(bodies, loop, "aggregator_health", json{{"url", "file:///etc"}}, r));
    EXPECT_EQ(r->wait(), "value: false");
    auto lan = std::make_shared<RecordingResponder>();
    ASSERT_TRUE(dispatch_command(bodies, loop, "aggregator_lan_ips", json::object(), lan));
    // rfind starting at position 0 works as a prefix check, because the list of addresses depends
    // on the machine.
    EXPECT_EQ(lan->wait().rfind("value: [", 0), 0u);
}

TEST(Dispatch, TheTableIsBuiltOnlyWhenEachNameIsRegisteredOnce) {
    // Each call builds a fresh set of rows, so every case changes only its own copy.
    auto rows = [] {
        registry::CommandRegistry registry;
        register_app_commands(registry, make_app_state({}), nullptr, {}, {});
        return registry.take_rows();
    };
    ASSERT_TRUE(CommandBodies::from(rows()));

    auto missing = rows();
    // Dropping the first row removes get_settings, the first listed name.
    missing.erase(missing.begin());
    auto twice = rows();
    // Copying the last row registers its name twice.
    twice.push_back(twice.back());
    auto extra = rows();
    extra.push_back(extra.front());
    // The copied row is renamed to a name outside the list, so get_settings itself stays
    // registered once.
    extra.back().name = "get_settings_v2";
    struct Case {
        std::vector<registry::CommandRow> rows;
        std::string error;
    } cases[] = {
        {missing, "command table: get_settings is not registered"},
        {twice, fmt::format("command table: {} is registered twice", twice.back().name)},
        {extra, "command table: get_settings_v2 is not a command of the list"},
    };
    // Each broken set has exactly one problem, so the error text names only that one.
    for (auto& c : cases) {
        auto table = CommandBodies::from(std::move(c.rows));
        ASSERT_FALSE(table);
        EXPECT_EQ(table.error(), c.error);
    }
}

TEST(Registry, AHandlerThatTakesAnAnswerAnswersLaterAndOnce) {
    registry::CommandRegistry r;
    // A body that takes the Answer can answer from another thread after it returns. The second
    // answer here must be ignored, which the later count of one confirms.
    r.add("later", {"n"}, [](std::uint32_t n, Answer answer) {
        std::thread([answer, n] {
            answer(ordered_json(n));
            answer(make_error("second answer"));
        }).detach();
    });
    // This body returns without answering, and the expected reply shows that such a call is still
    // rejected once.
    r.add("dropped", {}, [](Answer) {});
    const auto& later = r.rows()[0];
    ASSERT_EQ(later.args.size(), 1u);
    EXPECT_EQ(later.args[0].key, "n");
    EXPECT_FALSE(later.args[0].optional);

    auto replied = std::make_shared<RecordingResponder>();
    auto args = registry::read_args(later, json{{"n", 7}});
    ASSERT_TRUE(args);
    later.body(*args, Answer(replied, later.name));
    EXPECT_EQ(replied->wait(), "value: 7");
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(replied->answers(), 1);

    auto lost = std::make_shared<RecordingResponder>();
    r.rows()[1].body(registry::Args{}, Answer(lost, "dropped"));
    EXPECT_EQ(lost->wait(), "error: command dropped ended without an answer");
}

TEST(Dispatch, SettingsRowsReachTheSettingsFile) {
    testing::TempDir dir;
    // The environment lookup is redirected to the temporary folder, so the settings file is
    // written under it.
    common::ScopedEnv env([&](std::string_view name) -> std::optional<std::string> {
        if (name == "APPDATA") return (dir / "roaming").string();
        if (name == "XDG_DATA_HOME") return (dir / "data").string();
        if (name == "XDG_CONFIG_HOME") return (dir / "config").string();
        return std::nullopt;
    });
    FakeLoop loop;
    auto handler = make_command_handler(std::make_shared<const CommandBodies>(program_bodies()), loop);
    // The expected location lies under the folder given as APPDATA.
    const auto config = dir / "roaming/dev.corvid.app/config.json";

    auto bad = std::make_shared<RecordingResponder>();
    ASSERT_TRUE(handler("set_settings", json::parse(R"({"settings":{"theme":"dark","auto_replay":false}})"), bad));
    EXPECT_EQ(bad->wait(), "error: invalid args `settings` for command `set_settings`: missing field `ws_port`");
    // A set call whose arguments fail to read must not touch the file.
    EXPECT_FALSE(std::filesystem::exists(config)) << "nothing written";

    auto good = std::make_shared<RecordingResponder>();
    ASSERT_TRUE(handler("set_settings",
                        json::parse(R"({"settings":{"ws_port":9000,"theme":"light","auto_replay":true}})"), good));
    EXPECT_EQ(good->wait(), "value: null");

    auto read = std::make_shared<RecordingResponder>();
    // get_settings takes no arguments, so a raw-bytes payload is accepted and ignored.
    ASSERT_TRUE(handler("get_settings", RawBytes{"ignored"}, read));
    auto reply = read->wait();
    // Only a prefix is compared, because more settings fields follow auto_replay.
    EXPECT_TRUE(reply.starts_with(R"(value: {"ws_port":9000,"db_path":null,"theme":"light","auto_replay":true,)"))
        << reply;
}

}  // namespace
}  // namespace corvid::lib
