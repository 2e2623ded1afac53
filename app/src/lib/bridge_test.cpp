/*
 * Exercises the page bridge: message decoding and reply encoding, the event-name rule and the
 * injected script, then a Bridge over a temporary app-data folder whose command handler, window
 * hooks and event loop are test doubles. Each call goes through handle() signed with the bridge's
 * own frame key, and the encoded reply is captured, so the tests see exactly what the page's
 * promise would get. FakeLoop queues posted tasks until drain() runs them on the test thread,
 * which lets the tests tell an event emitted on the loop thread from one that was posted.
 */
#include "lib/bridge.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "common/testing/special_files.h"
#include "common/testing/test_support.h"
#include "lib/app_config.h"

namespace corvid::lib {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A bare message gets an empty object payload, and raw base64 text becomes RawBytes rather than
// JSON.
TEST(BridgeMessages, Decoding) {
    auto call = decode_bridge_message(R"({"cmd":"mcp_scan","args":{"wsPort":8765}})");
    ASSERT_TRUE(call.ok());
    EXPECT_EQ(call->cmd, "mcp_scan");
    EXPECT_EQ(std::get<json>(call->payload), (json{{"wsPort", 8765}}));

    auto bare = decode_bridge_message(R"({"cmd":"get_settings"})");
    ASSERT_TRUE(bare.ok());
    EXPECT_EQ(std::get<json>(bare->payload), json::object());

    auto raw = decode_bridge_message(R"({"cmd":"import_trace","raw":"AAEC/w=="})");
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(std::get<RawBytes>(raw->payload).bytes, std::string("\x00\x01\x02\xff", 4));

    // Each bad input must fail with the shared prefix: empty or broken JSON, a non-object, a
    // missing, empty or non-string command name, or raw that is not base64 text.
    for (auto bad : {"", "[]", "not json", R"({"args":{}})", R"({"cmd":""})", R"({"cmd":7})",
                     R"({"cmd":"x","raw":"***"})", R"({"cmd":"x","raw":5})"}) {
        auto r = decode_bridge_message(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().rfind("invalid bridge message", 0), 0u) << bad;
    }
}

TEST(BridgeMessages, Replies) {
    EXPECT_EQ(json::parse(encode_resolve(json{{"a", 1}})), (json{{"ok", true}, {"value", {{"a", 1}}}}));
    EXPECT_EQ(json::parse(encode_resolve(nullptr)), (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(json::parse(encode_reject("Command x not found")),
              (json{{"ok", false}, {"error", "Command x not found"}}));
    // Bytes that are not UTF-8 still give a well-formed reply.
    EXPECT_EQ(json::parse(encode_reject("bad \xff byte"))["error"], "bad \xEF\xBF\xBD byte");
    EXPECT_NO_THROW(json::parse(encode_resolve(std::string("\xc3"))));

    // A payload holding a closing script tag and U+2028 must come back unchanged once the script's
    // argument is parsed.
    const std::string script = event_dispatch_script(7, "sidecar-dead", 3, json{{"reason", "</script>\u2028"}});
    EXPECT_EQ(script.rfind("window.__CORVID__ && window.__CORVID__.__dispatch(7, ", 0), 0u);
    // The argument starts after the first ", " and its length drops the two trailing characters
    // ");", leaving only the JSON object.
    const std::string arg = script.substr(script.find(", ") + 2, script.size() - script.find(", ") - 4);
    EXPECT_EQ(json::parse(arg),
              (json{{"event", "sidecar-dead"}, {"id", 3}, {"payload", {{"reason", "</script>\u2028"}}}}));
}

TEST(BridgeMessages, EventNames) {
    for (auto ok : {"sidecar-dead", "update-available", "a/b:c_d"}) EXPECT_TRUE(valid_event_name(ok));
    // Empty names, spaces, quotes, parentheses, ';' and the bytes of a non-ASCII letter all fail.
    for (auto bad : {"", "a b", "x');alert(1", "é"}) EXPECT_FALSE(valid_event_name(bad));
}

TEST(BridgeMessages, ScriptDefinesTheGlobal) {
    const std::string s = bridge_script("0123abcd");
    for (auto part : {"window.__CORVID__", "invoke", "transformCallback", "messageHandlers", "corvid", "\"0123abcd\""})
        EXPECT_NE(s.find(part), std::string_view::npos) << part;
}

// The loop thread is whichever thread built the fixture. drain() swaps the queue out under the
// lock first, so tasks posted while it runs wait for the next drain.
class FakeLoop : public platform::EventLoop {
public:
    void post(std::function<void()> task) override {
        std::lock_guard l(m);
        tasks.push_back(std::move(task));
    }
    bool is_loop_thread() const override { return std::this_thread::get_id() == loop; }
    void drain() {
        std::deque<std::function<void()>> now;
        {
            std::lock_guard l(m);
            now.swap(tasks);
        }
        for (auto& t : now) t();
    }
    std::thread::id loop = std::this_thread::get_id();
    std::mutex m;
    std::deque<std::function<void()>> tasks;
};

class BridgeTest : public ::testing::Test {
protected:
    // The folder holds config.json, a subfolder with one file, and link.txt pointing to a file
    // outside the folder.
    void SetUp() override {
        appdata = tmp.path() / "dev.corvid.app";
        fs::create_directories(appdata / "aggregator");
        testing::write_file(appdata / "config.json", R"({"ws_port":8765})");
        testing::write_file(appdata / "aggregator" / "docker-compose.yml", "services: {}");
        fs::create_symlink(tmp.path() / "outside.txt", appdata / "link.txt");
        testing::write_file(tmp.path() / "outside.txt", "secret");
        make_bridge();
    }

    // The command double answers get_settings and echo at once. For "later" it stores the
    // responder without answering. Any other name returns false, so the bridge answers "not
    // found". calls records every name that reached the dispatcher.
    void make_bridge() {
        BridgeConfig c;
        c.permissions = &page_permissions();
        c.commands = [this](const std::string& name, IpcPayload payload, std::shared_ptr<Responder> r) {
            calls.push_back(name);
            if (name == "get_settings") {
                r->resolve(json{{"ws_port", 8765}});
                return true;
            }
            if (name == "echo") {
                r->resolve(std::get<json>(payload));
                return true;
            }
            if (name == "later") {
                pending = r;
                return true;
            }
            return false;
        };
        c.app_origin = "corvid://localhost";
        c.version = "0.3.0";
        c.loop = loop;
        c.window.run_script = [this](std::string s) { scripts.push_back(std::move(s)); };
        c.window.open_dialog = [this](const json& options, std::function<void(json)> done) {
            dialog_options = options;
            done(dialog_answer);
        };
        c.app_data_dir = [this]() -> Result<fs::path> { return appdata; };
        bridge = std::make_shared<Bridge>(std::move(c));
    }

    // The reply the page's promise gets.
    json call(const std::string& cmd, json args = json::object(), std::string uri = "corvid://localhost/index.html",
              std::string label = "main") {
        std::vector<std::string> replies;
        bridge->handle(json{{"cmd", cmd}, {"args", args}, {"key", bridge->frame_key()}}.dump(), CallSite{uri, label},
                       [&replies](std::string r) { replies.push_back(std::move(r)); });
        EXPECT_EQ(replies.size(), 1u) << cmd;
        return replies.empty() ? json() : json::parse(replies.front());
    }
    static json ok(json v) { return json{{"ok", true}, {"value", std::move(v)}}; }
    static json err(std::string e) { return json{{"ok", false}, {"error", std::move(e)}}; }

    testing::TempDir tmp;
    fs::path appdata;
    std::shared_ptr<FakeLoop> loop = std::make_shared<FakeLoop>();
    std::shared_ptr<Bridge> bridge;
    std::vector<std::string> calls, scripts;
    std::shared_ptr<Responder> pending;
    json dialog_options, dialog_answer;
};

TEST_F(BridgeTest, OwnCommandsGoToTheDispatcher) {
    EXPECT_EQ(call("get_settings"), ok(json{{"ws_port", 8765}}));
    EXPECT_EQ(call("echo", json{{"serverName", "x"}}), ok(json{{"serverName", "x"}}));
    EXPECT_EQ(call("nope"), err("Command nope not found"));
    EXPECT_EQ(calls, (std::vector<std::string>{"get_settings", "echo", "nope"}));
}

TEST_F(BridgeTest, OnlyTheAppsOwnPageMayCall) {
    // Every foreign address is turned away before decoding, for own commands and plugin keys
    // alike, so the dispatcher never sees a call.
    for (auto uri : {"https://evil.example/", "corvid://evil/index.html", "http://localhost:5173/", "about:blank",
                     "file:///tmp/x.html", ""}) {
        EXPECT_EQ(call("get_settings", json::object(), uri), err("calls are only accepted from the app's own page"))
            << uri;
        EXPECT_EQ(call("plugin:app|version", json::object(), uri)["ok"], false) << uri;
    }
    EXPECT_TRUE(calls.empty());
    // The window label "other" passes the origin and key checks but fails the permission check.
    EXPECT_EQ(call("plugin:app|version", json::object(), "corvid://localhost/index.html", "other"),
              err("plugin:app|version not allowed"));
}

TEST_F(BridgeTest, OnlyTheTopDocumentsScriptMayCall) {
    // A frame inside the page reaches the same handler under the page's own
    // address, but without the key, or with a wrong one.
    const std::string page = "corvid://localhost/index.html";
    // The cases are no key, an empty key, one character short, the right length but wrong, and a
    // number, which decoding ignores so it counts as empty.
    for (const json& key : {json(nullptr), json(""), json(bridge->frame_key().substr(1)),
                            json(std::string(bridge->frame_key().size(), '0')), json(7)}) {
        json message{{"cmd", "get_settings"}, {"args", json::object()}};
        if (!key.is_null()) message["key"] = key;
        std::vector<std::string> replies;
        bridge->handle(message.dump(), CallSite{page, "main"}, [&](std::string r) { replies.push_back(r); });
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(json::parse(replies[0]), err("calls are only accepted from the app's own page")) << key;
    }
    EXPECT_TRUE(calls.empty());
    // The key is 32 characters, and a second Bridge gets a different one.
    EXPECT_EQ(bridge->frame_key().size(), 32u);
    EXPECT_NE(Bridge(BridgeConfig{}).frame_key(), bridge->frame_key());
}

// Denied keys get the permission check's "not allowed". Granted keys the bridge does not serve get
// "is not available". config.json is unchanged afterwards.
TEST_F(BridgeTest, ServiceCallsAreCheckedFirst) {
    EXPECT_EQ(call("plugin:app|version"), ok("0.3.0"));
    for (auto key : {"plugin:window|close", "plugin:window|set_title", "plugin:window|hide",
                     "plugin:webview|create_webview_window", "plugin:app|app_hide", "plugin:opener|open_url",
                     "plugin:autostart|enable"})
        EXPECT_EQ(call(key), err(std::string(key) + " not allowed"));
    // Granted, but nothing of ours writes files, installs or starts programs.
    for (auto key : {"plugin:shell|spawn", "plugin:fs|write_text_file", "plugin:fs|remove",
                     "plugin:updater|download_and_install", "plugin:tray|set_icon", "plugin:window|title"})
        EXPECT_EQ(call(key, json{{"program", "sh"}, {"path", (appdata / "config.json").string()}}),
                  err(std::string(key) + " is not available"));
    EXPECT_EQ(testing::read_file(appdata / "config.json"), R"({"ws_port":8765})");
    EXPECT_TRUE(calls.empty());
}

TEST_F(BridgeTest, EventsReachTheirListenersUntilUnlistened) {
    json id = call("plugin:event|listen",
                   json{{"event", "update-available"}, {"target", {{"kind", "Any"}}}, {"handler", 12}});
    ASSERT_EQ(id["ok"], true);
    call("plugin:event|listen", json{{"event", "sidecar-dead"}, {"target", {{"kind", "Any"}}}, {"handler", 13}});

    EventEmitter emit = bridge->emitter();
    // The test thread is the loop thread, so this emit runs its dispatch script at once.
    emit("update-available", json{{"version", "0.4.0"}, {"notes", ""}});
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0],
              event_dispatch_script(12, "update-available", id["value"], json{{"version", "0.4.0"}, {"notes", ""}}));

    // From another thread the event goes through the loop.
    std::thread([&] { emit("sidecar-dead", json{{"reason", "max restarts (3) reached"}}); }).join();
    // Posted from the other thread, the script has not run until drain().
    EXPECT_EQ(scripts.size(), 1u);
    loop->drain();
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_NE(scripts[1].find("__dispatch(13, "), std::string::npos);

    // The page itself may emit (the listener gets its payload).
    EXPECT_EQ(call("plugin:event|emit", json{{"event", "update-available"}, {"payload", {{"version", "9"}}}}),
              ok(nullptr));
    ASSERT_EQ(scripts.size(), 3u);
    EXPECT_NE(scripts[2].find(R"("payload":{"version":"9"})"), std::string::npos);

    // After unlisten, an emit of that name runs nothing; page_unloaded then clears the remaining
    // listener.
    EXPECT_EQ(call("plugin:event|unlisten", json{{"event", "update-available"}, {"eventId", id["value"]}}),
              ok(nullptr));
    emit("update-available", json{});
    EXPECT_EQ(scripts.size(), 3u);

    bridge->page_unloaded();
    emit("sidecar-dead", json{});
    EXPECT_EQ(scripts.size(), 3u);

    // An invalid name and a missing handler are both refused by the listen service.
    EXPECT_EQ(call("plugin:event|listen", json{{"event", "a b"}, {"handler", 1}})["ok"], false);
    EXPECT_EQ(call("plugin:event|listen", json{{"event", "x"}}),
              err("invalid args `handler` for command `plugin:event|listen`: expected a number"));
}

TEST_F(BridgeTest, FolderDialog) {
    // Options are handed to the dialog as given, and a null answer resolves the call with null.
    dialog_answer = nullptr;
    EXPECT_EQ(call("plugin:dialog|open", json{{"options", {{"directory", true}, {"multiple", false}}}}), ok(nullptr));
    EXPECT_EQ(dialog_options, (json{{"directory", true}, {"multiple", false}}));
    dialog_answer = "/home/u/project";
    EXPECT_EQ(call("plugin:dialog|open", json{{"options", {{"directory", true}}}}), ok("/home/u/project"));
}

TEST_F(BridgeTest, FileReadsStayInTheAppDataFolder) {
    EXPECT_EQ(call("plugin:fs|read_text_file", json{{"path", (appdata / "config.json").string()}}),
              ok(R"({"ws_port":8765})"));
    EXPECT_EQ(call("plugin:fs|exists", json{{"path", (appdata / "config.json").string()}}), ok(true));
    EXPECT_EQ(call("plugin:fs|exists", json{{"path", (appdata / "none.json").string()}}), ok(false));
    json dir = call("plugin:fs|read_dir", json{{"path", appdata.string()}});
    ASSERT_EQ(dir["ok"], true);
    // The three entries are config.json, aggregator and link.txt; outside.txt lies in the parent
    // folder.
    EXPECT_EQ(dir["value"].size(), 3u);

    // A file in the subfolder, a ".." escape, the symlink and an absolute path elsewhere are all
    // refused with "forbidden path: " and the path as sent.
    for (auto path : {appdata / "aggregator" / "docker-compose.yml", appdata / ".." / "outside.txt",
                      appdata / "link.txt", fs::path("/etc/passwd")}) {
        json r = call("plugin:fs|read_text_file", json{{"path", path.string()}});
        EXPECT_EQ(r, err("forbidden path: " + path.string()));
    }
    // The folder one level down is itself an entry of the scope; what lies in it is not.
    EXPECT_EQ(call("plugin:fs|read_dir", json{{"path", (appdata / "aggregator").string()}})["ok"], true);
    EXPECT_EQ(call("plugin:fs|read_dir", json{{"path", (appdata / "aggregator" / "x").string()}})["ok"], false);
    // A folder cannot be read as text, and a call without a path argument is refused.
    EXPECT_EQ(call("plugin:fs|read_text_file", json{{"path", appdata.string()}})["ok"], false);
    EXPECT_EQ(call("plugin:fs|read_text_file", json::object())["ok"], false);

    // The read runs on the window's thread: a FIFO or a socket in the folder
    // is refused at once.
    for (auto kind : {testing::SpecialKind::fifo, testing::SpecialKind::socket}) {
        const fs::path path = appdata / "special.json";
        ASSERT_TRUE(testing::make_special(path, kind));
        // The special file is read through the bridge, and the assertion below fails if that read
        // blocked.
        auto r = testing::unless_it_waits(path, [&] {
            return call("plugin:fs|read_text_file", json{{"path", path.string()}});
        });
        ASSERT_TRUE(r) << "the read waited on the file";
        EXPECT_EQ(*r, err("failed to read " + path.string() + ": Config file is not a regular file"));
    }
}

// The stored responder answers from another thread; the first answer wins and the second reject is
// dropped. Resetting pending, its last owner, sends nothing more.
TEST_F(BridgeTest, LateRepliesFromAnyThreadAreDeliveredOnce) {
    std::vector<std::string> replies;
    std::mutex m;
    bridge->handle(json{{"cmd", "later"}, {"key", bridge->frame_key()}}.dump(), CallSite{"corvid://localhost/", "main"},
                   [&](std::string r) {
                       std::lock_guard l(m);
                       replies.push_back(std::move(r));
                   });
    ASSERT_TRUE(pending);
    EXPECT_TRUE(replies.empty());
    std::thread([r = pending] {
        r->resolve(json{{"ok", true}});
        r->reject("second answer");
    }).join();
    pending.reset();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(json::parse(replies[0]), ok(json{{"ok", true}}));

    // A responder dropped without an answer still settles the promise.
    replies.clear();
    bridge->handle(json{{"cmd", "later"}, {"key", bridge->frame_key()}}.dump(), CallSite{"corvid://localhost/", "main"},
                   [&](std::string r) {
                       std::lock_guard l(m);
                       replies.push_back(std::move(r));
                   });
    // Here the stored responder is dropped unanswered, so its destructor sends the reject.
    pending.reset();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(json::parse(replies[0]), err("the command ended without a reply"));
}

}  // namespace
}  // namespace corvid::lib
