/*
 * Unit tests of the stdio intercept: each writes a configuration at the fixture's config_, calls
 * intercept_start or intercept_stop, then checks the reply's JSON, the file's bytes or entry,
 * whether backup_ exists and the file's mode. The fixture resolves the sidecar as
 * /opt/corvid/corvid-sidecar, so every patched command and proxy_cmd starts with that path, and
 * fs_server() gives options for the server fs with no port, database or relay. Several tests run a
 * table of cases in one loop, resetting the file and backup before each, so a case must leave
 * nothing the next one depends on.
 */
#include "intercept/stdio_intercept.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "common/testing/busy_client.h"
#include "common/testing/deep_json.h"
#include "common/testing/special_files.h"
#include "intercept/stdio_intercept_test_support.h"

namespace corvid::intercept {
namespace {

using corvid::testing::read_file;
using corvid::testing::write_file;
using nlohmann::json;
using namespace std::chrono_literals;
using std::nullopt;
using testing::npx_config;
using testing::StdioIntercept;

// The args the fs entry gets from fs_server(): its command line after --cmd, port 8765 because no
// ws_port is given, and no --db or --relay-url.
const std::string everything_args =
    R"(["stdio","--cmd","npx -y some-server","--ws-inject","8765","--server-name=fs","--client=claude_desktop"])";

TEST_F(StdioIntercept, StartPatchesTheEntryAndStopPutsItBack) {
    write_file(config_, npx_config);
    auto r = intercept_start(fs_server());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), IpcJson({{"ok", true},
                                  {"message", "Config patched. Restart Claude Desktop to begin capturing 'fs'."},
                                  {"config_path", config_.string()},
                                  {"sidecar_path", "/opt/corvid/corvid-sidecar"},
                                  {"proxy_cmd",
                                   "\"/opt/corvid/corvid-sidecar\" stdio --cmd npx -y some-server "
                                   "--ws-inject 8765 --server-name=fs --client=claude_desktop"}})
                             .dump());
    // One start runs get-sidecar-path exactly once.
    EXPECT_EQ(starts_of("get-sidecar-path").size(), 1u);
    // Members sorted, the rest of the file untouched.
    EXPECT_EQ(read_file(config_),
              json::parse(R"({"mcpServers":{"fs":{"__corvid_args":["-y","some-server"],"__corvid_cmd":"npx",)"
                          R"("args":)" +
                          everything_args +
                          R"(,"command":"/opt/corvid/corvid-sidecar","env":{"A":"1"}},"other":{"command":"x"}},"z":1})")
                  .dump(2));
    // The backup holds the bytes from before the patch, which is what lets the stop below restore
    // them exactly.
    EXPECT_EQ(read_file(backup_), npx_config);

    auto stop = intercept_stop("fs");
    ASSERT_TRUE(stop) << stop.error();
    EXPECT_EQ(stop->dump(), IpcJson({{"ok", true},
                                     {"message", "Config restored. Restart Claude Desktop to stop capturing 'fs'."},
                                     {"config_path", config_.string()},
                                     {"sidecar_path", nullptr},
                                     {"proxy_cmd", nullptr}})
                                .dump());
    // Byte for byte: the user's layout and key order, not ours.
    EXPECT_EQ(read_file(config_), npx_config);
    EXPECT_FALSE(fs::exists(backup_));
    // A second stop finds no backup: the reply is ok false rather than an error, and it still
    // names the configuration path.
    auto again = intercept_stop("fs");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["ok"], false);
    EXPECT_EQ((*again)["message"], "No backup found — config may not have been patched by Corvid.");
    EXPECT_EQ((*again)["config_path"], config_.string());
}

TEST_F(StdioIntercept, TheEntryAndItsArguments) {
    struct Case {
        const char* name;
        std::string entry;  // the server "s" in mcpServers
        StdioProxyOptions options;
        std::string args, env, stash_args, proxy_tail;  // env "absent" when the entry has none
        std::string assignments = "";                   // before the sidecar's path in proxy_cmd
    };
    // head and tail bracket the port in every expected args array, and cmd_tail is the same prefix
    // as proxy_cmd prints it, joined by spaces.
    const std::string head = R"("stdio","--cmd","run me","--ws-inject",)";
    const std::string tail = R"("--server-name=s","--client=claude_desktop")";
    const std::string cmd_tail = "stdio --cmd run me --ws-inject ";
    const Case cases[] = {
        {"no args: the stash is null",
         R"({"command":"srv"})",
         {"s", "run me", 9000, nullopt, nullopt, nullopt},
         "[" + head + R"("9000",)" + tail + "]",
         "absent",
         "null",
         cmd_tail + "9000 --server-name=s --client=claude_desktop"},
        {"a null entry",
         "null",
         {"s", "run me", nullopt, "", nullopt, nullopt},
         "[" + head + R"("8765",)" + tail + R"(,"--db",""])",
         "absent",
         "null",
         cmd_tail + "8765 --server-name=s --client=claude_desktop --db "},
        {"a key without a URL adds nothing",
         R"({"command":"srv","args":[]})",
         {"s", "run me", nullopt, nullopt, nullopt, "k"},
         "[" + head + R"("8765",)" + tail + "]",
         "absent",
         "[]",
         cmd_tail + "8765 --server-name=s --client=claude_desktop"},
        {"an empty URL is one empty argument",
         R"({"command":"srv"})",
         {"s", "run me", nullopt, nullopt, "", nullopt},
         "[" + head + R"("8765",)" + tail + R"(,"--relay-url",""])",
         "absent",
         "null",
         cmd_tail + "8765 --server-name=s --client=claude_desktop --relay-url "},
        {"a key with a URL goes into env, not args",
         R"({"command":"srv","env":{"A":"1"}})",
         {"s", "run me", nullopt, "/t.db", "https://agg", "sek"},
         "[" + head + R"("8765",)" + tail + R"(,"--db","/t.db","--relay-url","https://agg"])",
         R"({"A":"1","CRVD_RELAY_API_KEY":"sek"})",
         "null",
         cmd_tail + "8765 --server-name=s --client=claude_desktop --db /t.db --relay-url https://agg",
         "CRVD_RELAY_API_KEY=sek "},
        {"an entry without env gets one, and loses it again",
         R"({"command":"srv"})",
         {"s", "run me", nullopt, nullopt, "https://agg", "sek"},
         "[" + head + R"("8765",)" + tail + R"(,"--relay-url","https://agg"])",
         R"({"CRVD_RELAY_API_KEY":"sek"})",
         "null",
         cmd_tail + "8765 --server-name=s --client=claude_desktop --relay-url https://agg",
         "CRVD_RELAY_API_KEY=sek "},
        {"a credentialed URL: bare in args, whole in env",
         R"({"command":"srv","env":{"A":"1"}})",
         {"s", "run me", nullopt, nullopt, "https://me:pw@agg.example/in?token=t&x=1", "s'k"},
         "[" + head + R"("8765",)" + tail + R"(,"--relay-url","https://agg.example/in"])",
         R"({"A":"1","CRVD_RELAY_API_KEY":"s'k","CRVD_RELAY_URL":"https://me:pw@agg.example/in?token=t&x=1"})",
         "null",
         cmd_tail + "8765 --server-name=s --client=claude_desktop --relay-url https://agg.example/in",
         R"(CRVD_RELAY_URL='https://me:pw@agg.example/in?token=t&x=1' CRVD_RELAY_API_KEY='s'\''k' )"},
        {"a query without a key",
         R"({"command":"srv"})",
         {"s", "run me", nullopt, nullopt, "https://agg/?k=v", nullopt},
         "[" + head + R"("8765",)" + tail + R"(,"--relay-url","https://agg/"])",
         R"({"CRVD_RELAY_URL":"https://agg/?k=v"})",
         "null",
         cmd_tail + "8765 --server-name=s --client=claude_desktop --relay-url https://agg/",
         "CRVD_RELAY_URL='https://agg/?k=v' "},
    };
    // Each case rewrites the whole file with only server s and removes the backup, so a start
    // never finds a backup left by an earlier case.
    for (const auto& c : cases) {
        write_file(config_, R"({"mcpServers":{"s":)" + c.entry + "}}");
        fs::remove(backup_);
        auto r = intercept_start(c.options);
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        // proxy_cmd is the environment assignments, then the double-quoted sidecar path, then the
        // arguments; for "a key with a URL", "sek" has no shell characters and stays unquoted,
        // while "s'k" becomes 's'\''k'.
        EXPECT_EQ((*r)["proxy_cmd"], c.assignments + "\"/opt/corvid/corvid-sidecar\" " + c.proxy_tail) << c.name;
        const json entry = config()["mcpServers"]["s"];
        EXPECT_EQ(entry["args"], json::parse(c.args)) << c.name;
        EXPECT_EQ(entry["__corvid_args"], json::parse(c.stash_args)) << c.name;
        // "absent" marks a case whose entry must have no env member at all after the patch.
        if (c.env == "absent")
            EXPECT_FALSE(entry.contains("env")) << c.name;
        else
            EXPECT_EQ(entry["env"], json::parse(c.env)) << c.name;

        ASSERT_TRUE(intercept_stop("s"));
        // The put-back removes command, args, env and the stash keys from the entry, so a null
        // entry comes back as an empty object; the byte comparison below is skipped for that case
        // alone.
        EXPECT_EQ(config()["mcpServers"]["s"], c.entry == "null" ? json::object() : json::parse(c.entry)) << c.name;
        if (c.entry != "null") {
            EXPECT_EQ(read_file(config_), R"({"mcpServers":{"s":)" + c.entry + "}}") << c.name;
        }
    }
}

// A relayed start adds CRVD_RELAY_API_KEY and the whole credentialed URL to env; the plain start
// after it must remove both, leave only the user's A, keep no __corvid_env stash, and still let
// the stop restore the original bytes.
TEST_F(StdioIntercept, ALaterStartWithoutARelayTakesOurVariablesOutOfEnv) {
    write_file(config_, npx_config);
    StdioProxyOptions relayed = fs_server();
    relayed.relay_url = "https://me:pw@agg/";
    relayed.relay_api_key = "sek";
    ASSERT_TRUE(intercept_start(relayed));
    EXPECT_EQ(config()["mcpServers"]["fs"]["env"],
              json::parse(R"({"A":"1","CRVD_RELAY_API_KEY":"sek","CRVD_RELAY_URL":"https://me:pw@agg/"})"));
    ASSERT_TRUE(intercept_start(fs_server()));
    const json entry = config()["mcpServers"]["fs"];
    EXPECT_EQ(entry["env"], json::parse(R"({"A":"1"})"));
    EXPECT_FALSE(entry.contains("__corvid_env"));
    EXPECT_EQ(entry["args"], json::parse(everything_args));
    ASSERT_TRUE(intercept_stop("fs"));
    EXPECT_EQ(read_file(config_), npx_config);
}

TEST_F(StdioIntercept, TheFileIsPrivateWhileItCarriesRelayCredentials) {
    // Only the permission bits are compared, with the file-type bits masked off.
    auto mode = [&] { return fs::status(config_).permissions() & fs::perms::mask; };
    StdioProxyOptions relayed = fs_server();
    relayed.relay_url = "https://agg.example.com/";
    relayed.relay_api_key = "relay-key-1";
    // Two different starting modes show that the stop restores whichever mode the file had, not
    // one fixed value.
    for (auto own : {fs::perms(0644), fs::perms(0640)}) {
        write_file(config_, npx_config);
        fs::permissions(config_, own);
        // A start without credentials leaves the mode alone.
        ASSERT_TRUE(intercept_start(fs_server()));
        EXPECT_EQ(mode(), own) << "no credentials: the file's own mode";
        ASSERT_TRUE(intercept_start(relayed));
        // With the relay key in env the file drops to 0600, owner read and write only.
        EXPECT_EQ(mode(), fs::perms(0600));
        EXPECT_EQ(config()["mcpServers"]["fs"]["env"]["CRVD_RELAY_API_KEY"], "relay-key-1");
        // A second server patched meanwhile keeps it private.
        ASSERT_TRUE(intercept_start(fs_server("other")));
        EXPECT_EQ(mode(), fs::perms(0600));
        ASSERT_TRUE(intercept_stop("fs"));
        // Stopping fs takes out the only entry carrying credentials, so the file returns to its
        // own mode.
        EXPECT_EQ(mode(), own);
        EXPECT_EQ(read_file(config_), npx_config);

        // A later start without a relay takes the credentials out, and the
        // file is its own mode again.
        ASSERT_TRUE(intercept_start(relayed));
        EXPECT_EQ(mode(), fs::perms(0600));
        ASSERT_TRUE(intercept_start(fs_server()));
        EXPECT_EQ(mode(), own);
        // Once the credentials are gone, the entry carries no __corvid_mode stash either.
        EXPECT_FALSE(config()["mcpServers"]["fs"].contains("__corvid_mode"));
        ASSERT_TRUE(intercept_stop("fs"));
        EXPECT_EQ(mode(), own);
    }
}

// Each case must fail before anything is written: the file keeps its bytes or stays missing, and
// no backup appears.
TEST_F(StdioIntercept, FailuresWriteNothing) {
    struct Case {
        const char* name;
        std::string sidecar_answer;
        std::optional<std::string> file;  // none: no configuration file
        std::string server;
        std::string error;    // the command's error text, or
        std::string message;  // the reply's message (ok false)
        bool config_path, sidecar_path;
    };
    // The sidecar's well-formed answer; the first two cases replace it with one holding no string
    // path and with one that is not JSON.
    const std::string good = "{\"path\":\"/opt/corvid/corvid-sidecar\"}";
    const Case cases[] = {
        {"path is a number", R"({"path":5})", npx_config, "fs", "",
         "Could not resolve sidecar path: sidecar returned no path", false, false},
        {"answer is not JSON", "path=/x", npx_config, "fs", "",
         "Could not resolve sidecar path: parse: [json.exception.parse_error.101] parse error at line 1, column 1: "
         "syntax error while parsing value - invalid literal; last read: 'p'",
         false, false},
        {"missing file", good, nullopt, "fs", "",
         "Claude Desktop config not found at " + config_.string() +
             ". Manual command copied — paste it into your MCP config.",
         true, true},
        {"not JSON", good, "{\"mcpServers\":{},}", "fs",
         "parse config: [json.exception.parse_error.101] parse error at line 1, column 18: syntax error while parsing "
         "object key - unexpected '}'; expected string literal",
         "", false, false},
        {"no mcpServers", good, R"({"servers":{}})", "fs", "Config has no 'mcpServers' key", "", false, false},
        {"mcpServers not an object", good, R"({"mcpServers":[]})", "fs", "Config has no 'mcpServers' key", "", false,
         false},
        {"names sorted, exact case", good, R"({"mcpServers":{"b":{},"a":{}}})", "A",
         "Server 'A' not found in Claude Desktop config. Available: a, b", "", false, false},
        {"no servers at all", good, R"({"mcpServers":{}})", "fs",
         "Server 'fs' not found in Claude Desktop config. Available: ", "", false, false},
        {"entry not an object", good, R"({"mcpServers":{"fs":"npx"}})", "fs", "Server 'fs' entry is not an object", "",
         false, false},
    };
    for (const auto& c : cases) {
        // answer sets what the sidecar replies for this case; the file is then removed and written
        // again only when the case has one.
        answer(c.sidecar_answer);
        fs::remove(config_);
        if (c.file) write_file(config_, *c.file);
        auto r = intercept_start(fs_server(c.server));
        // A non-empty error means intercept_start itself fails; otherwise it succeeds with ok
        // false and the case's message.
        if (!c.error.empty()) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        } else {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ((*r)["ok"], false) << c.name;
            EXPECT_EQ((*r)["message"], c.message) << c.name;
            // config_path, sidecar_path and proxy_cmd are null unless the case says otherwise;
            // proxy_cmd is set exactly when sidecar_path is, as in "missing file", which still
            // offers the manual command.
            EXPECT_EQ((*r)["config_path"].is_null(), !c.config_path) << c.name;
            EXPECT_EQ((*r)["sidecar_path"].is_null(), !c.sidecar_path) << c.name;
            EXPECT_EQ((*r)["proxy_cmd"].is_null(), !c.sidecar_path) << c.name;
        }
        EXPECT_FALSE(fs::exists(backup_)) << c.name;
        if (c.file)
            EXPECT_EQ(read_file(config_), *c.file) << c.name;
        else
            EXPECT_FALSE(fs::exists(config_)) << c.name;
    }
}

// resize_file pads the empty file with zeros to one byte over the bound; the error reports
// 16777217, so the bound is 16777216. The start refuses the file before reading it and leaves its
// size unchanged.
TEST_F(StdioIntercept, AConfigurationOverTheBoundIsRefusedUnread) {
    write_file(config_, "");
    fs::resize_file(config_, client_config::max_config_file_bytes + 1);
    auto r = intercept_start(fs_server());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "read config: Config file is too large (16777217 bytes)");
    EXPECT_FALSE(fs::exists(backup_));
    EXPECT_EQ(fs::file_size(config_), client_config::max_config_file_bytes + 1);
}

TEST_F(StdioIntercept, AConfigurationThatIsNoRegularFileIsRefusedAtOnceAndHoldsNothing) {
    for (const auto& c : corvid::testing::special_cases) {
        ASSERT_TRUE(corvid::testing::make_special(config_, c.kind)) << c.name;
        // unless_it_waits yields nothing when the start blocks, for example on a FIFO nobody
        // writes, so the ASSERT below fails with "was waited on" instead of the test hanging.
        auto r = corvid::testing::unless_it_waits(corvid::testing::fifo_of(config_, c.kind),
                                                  [&] { return intercept_start(fs_server()); });
        ASSERT_TRUE(r) << c.name << " was waited on";
        ASSERT_FALSE(*r) << c.name;
        EXPECT_EQ(r->error(), std::string("read config: ") + c.error) << c.name;
        EXPECT_FALSE(fs::exists(backup_)) << c.name;

        // Nothing of the file is held: the next start on the same path works.
        std::error_code ec;
        // remove_all with an error code clears whatever special object was made, including a
        // directory, without throwing.
        fs::remove_all(config_, ec);
        write_file(config_, npx_config);
        auto later = intercept_start(fs_server());
        ASSERT_TRUE(later) << c.name << ": " << later.error();
        EXPECT_EQ((*later)["ok"], true) << c.name;
        ASSERT_TRUE(intercept_stop("fs")) << c.name;
        EXPECT_EQ(read_file(config_), npx_config) << c.name;
    }
}

TEST_F(StdioIntercept, NoConfigurationFolder) {
    // With every environment variable unset there is no configuration folder. The start still
    // resolves the sidecar and offers proxy_cmd, but has no config_path, and the stop only answers
    // "Unsupported platform".
    common::ScopedEnv none([](std::string_view) -> std::optional<std::string> { return nullopt; });
    auto start = intercept_start(fs_server());
    ASSERT_TRUE(start);
    EXPECT_EQ((*start)["message"], "Auto-patch is only supported on Windows and macOS.");
    EXPECT_TRUE((*start)["config_path"].is_null());
    EXPECT_EQ((*start)["sidecar_path"], "/opt/corvid/corvid-sidecar");
    EXPECT_FALSE((*start)["proxy_cmd"].is_null());
    auto stop = intercept_stop("fs");
    ASSERT_TRUE(stop);
    EXPECT_EQ(
        stop->dump(),
        R"({"ok":false,"message":"Unsupported platform","config_path":null,"sidecar_path":null,"proxy_cmd":null})");
}

TEST_F(StdioIntercept, NoSidecarGivesTheResolversText) {
    // Without the binary in bin_, resolution fails, and the message embeds
    // supervisor::sidecar_command()'s own error text.
    fs::remove(bin_ / "corvid-sidecar");
    write_file(config_, npx_config);
    auto r = intercept_start(fs_server());
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["message"], "Could not resolve sidecar path: " + supervisor::sidecar_command().error());
    EXPECT_TRUE((*r)["sidecar_path"].is_null());
}

TEST_F(StdioIntercept, ARepeatedStartKeepsTheOriginal) {
    write_file(config_, npx_config);
    // The first start stashes npx and its args; the relayed start that follows must not stash the
    // sidecar values it finds in the entry, and the backup keeps the original bytes.
    ASSERT_TRUE(intercept_start(fs_server()));
    StdioProxyOptions relayed = fs_server();
    relayed.relay_url = "https://agg";
    relayed.relay_api_key = "sek";
    ASSERT_TRUE(intercept_start(relayed));
    const json entry = config()["mcpServers"]["fs"];
    EXPECT_EQ(entry["__corvid_cmd"], "npx");
    EXPECT_EQ(entry["__corvid_args"], json::parse(R"(["-y","some-server"])"));
    EXPECT_EQ(entry["env"]["CRVD_RELAY_API_KEY"], "sek");
    EXPECT_EQ(read_file(backup_), npx_config);

    // A server the user adds while patched survives the put-back.
    json edited = config();
    // The put-back restores fs entry by entry rather than copying the backup over the file, so the
    // added server survives.
    edited["mcpServers"]["added"] = {{"command", "new"}};
    write_file(config_, edited.dump());
    ASSERT_TRUE(intercept_stop("fs"));
    json expected = json::parse(npx_config);
    expected["mcpServers"]["added"] = {{"command", "new"}};
    EXPECT_EQ(config(), expected);
    EXPECT_FALSE(fs::exists(backup_));
}

TEST_F(StdioIntercept, AStopAfterTheFileWentRecreatesItFromTheBackup) {
    write_file(config_, npx_config);
    ASSERT_TRUE(intercept_start(fs_server()));
    // With the configuration gone, the stop has no stash to read and copies the backup over it
    // whole, then deletes the backup.
    fs::remove(config_);
    auto r = intercept_stop("fs");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["ok"], true);
    EXPECT_EQ(read_file(config_), npx_config);
    EXPECT_FALSE(fs::exists(backup_));

    // A file that holds no stash is newer than the backup: it stays.
    write_file(backup_, "before");
    // The backup text "before" must not overwrite this file, which holds no stash; the stop still
    // reports ok and removes the backup.
    write_file(config_, R"({"mcpServers":{}})");
    auto kept = intercept_stop("fs");
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ((*kept)["ok"], true);
    EXPECT_EQ(read_file(config_), R"({"mcpServers":{}})");
    EXPECT_FALSE(fs::exists(backup_));

    // A failed put-back keeps the backup.
    write_file(backup_, "before");
    fs::remove(config_);
    // A directory at the configuration path makes the put-back fail; rfind at position 0 checks
    // that the error starts with "restore: ", and the backup is kept.
    fs::create_directories(config_ / "x");
    auto failed = intercept_stop("fs");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind("restore: ", 0), 0u) << failed.error();
    EXPECT_TRUE(fs::exists(backup_));
}

// Claude Desktop read its file before our write and writes back what it
// read, plus a change of its own: the start answers once the entry is
// patched in the client's version, and the stop once it is put back there
// (not the backup over the client's newer file).
TEST_F(StdioIntercept, AClientThatWritesBackItsEarlierReadDoesNotUndoTheAnswer) {
    write_file(config_, npx_config);
    const json original = json::parse(npx_config)["mcpServers"]["fs"];
    auto patched = [](const std::string& text) {
        auto doc = json::parse(text, nullptr, false);
        return doc.is_object() && doc["mcpServers"]["fs"].value("command", "") == "/opt/corvid/corvid-sidecar";
    };
    {
        client_files::testing::StaleWriter client(config_, patched, 1);
        auto r = intercept_start(fs_server());
        client.join();
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ((*r)["ok"], true) << r->dump();
        EXPECT_TRUE(patched(read_file(config_))) << read_file(config_);
        // The client's stale write was counted, yet the file still shows the patch, so the start
        // answered only after the patch held in the client's version.
        EXPECT_EQ(config()["staleWrites"], 1);
    }
    {
        client_files::testing::StaleWriter client(
            config_, [&](const std::string& text) { return !patched(text); }, 1, 1);
        auto r = intercept_stop("fs");
        client.join();
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ((*r)["ok"], true) << r->dump();
        // After the stop, fs is back to the original inside the client's newer file, and both of
        // the client's writes are kept (staleWrites is 2).
        EXPECT_EQ(config()["mcpServers"]["fs"], original);
        EXPECT_EQ(config()["staleWrites"], 2);
        EXPECT_FALSE(fs::exists(backup_));
    }
}

// The file is written back level by level: one nested deeper than the limit
// is refused and left as it is, by the start and by the stop; one at the
// limit is patched and put back.
TEST_F(StdioIntercept, FilesNestedTooDeepAreLeftAsTheyAre) {
    using corvid::testing::Nest;
    using corvid::testing::nested;
    // The outer object is level 1 and nested adds depth - 1 levels inside "deep", so the file is
    // exactly depth levels deep: 512 passes, while 513 and 100000 are refused.
    auto file = [](std::size_t depth, Nest kind) {
        return R"({"mcpServers":{"fs":{"command":"npx","args":["-y","some-server"]}},"deep":)" +
               nested(depth - 1, kind) + "}";
    };
    for (Nest kind : {Nest::arrays, Nest::objects}) {
        for (std::size_t depth : {std::size_t{512}, std::size_t{513}, std::size_t{100000}}) {
            SCOPED_TRACE(depth);
            const std::string text = file(depth, kind);
            write_file(config_, text);
            auto r = intercept_start(fs_server());
            if (depth <= 512) {
                ASSERT_TRUE(r) << r.error();
                EXPECT_EQ((*r)["ok"], true);
                ASSERT_TRUE(intercept_stop("fs"));
                // == inside EXPECT_TRUE keeps gtest from printing texts that are up to 100000
                // levels deep when a comparison fails.
                EXPECT_TRUE(read_file(config_) == text);
            } else {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error(), "parse config: nested deeper than 512 levels");
                EXPECT_TRUE(read_file(config_) == text);
            }
            EXPECT_FALSE(fs::exists(backup_));
        }
        // Patched, then made too deep: the stop leaves it and keeps the backup.
        write_file(config_, npx_config);
        ASSERT_TRUE(intercept_start(fs_server()));
        const std::string deep = file(100000, kind);
        // The patched file is replaced by one too deep to parse, so the stop cannot read any stash
        // in it.
        write_file(config_, deep);
        auto stop = intercept_stop("fs");
        ASSERT_FALSE(stop);
        EXPECT_EQ(stop.error(), "restore: parse config: nested deeper than 512 levels");
        EXPECT_TRUE(read_file(config_) == deep);
        EXPECT_TRUE(fs::exists(backup_));
        // The kept backup is removed by hand so that the next kind starts without one.
        fs::remove(backup_);
    }
}

// Claude Desktop rewrites its own file meanwhile. Through starts and stops,
// none of its writes is undone (one is allowed: a swap of its own between
// our check and our swap, which it may read past on a busy machine), every
// start that answers ok has patched the entry and every stop has put it
// back, and 300 ms later the file still says so.
TEST_F(StdioIntercept, ABusyClientKeepsItsWritesThroughStartsAndStops) {
    write_file(config_, npx_config);
    const json original = json::parse(npx_config)["mcpServers"]["fs"];
    client_files::testing::BusyClient client(config_);
    // The entry once it is as expected: the client's in-place write may be
    // half done, and a swap of its own that replaced ours is built on again
    // by it a moment later.
    auto entry = [&](const auto& expected) {
        // Polls up to 1000 times, 1 ms apart, and returns the last entry read even if it never
        // matched, so the ASSERTs after each call report what was actually there.
        json e;
        for (int k = 0; k < 1000; ++k) {
            auto doc = json::parse(read_file(config_), nullptr, false);
            if (doc.is_object() && expected(e = doc["mcpServers"]["fs"])) break;
            std::this_thread::sleep_for(1ms);
        }
        return e;
    };
    auto is_patched = [](const json& e) { return e.value("command", "") == "/opt/corvid/corvid-sidecar"; };
    using client_files::testing::shows_after;
    // Each cycle is one start and one stop while the client keeps writing the same file.
    for (int i = 0; i < client_files::testing::busy_client_cycles(); ++i) {
        auto r = intercept_start(fs_server());
        ASSERT_TRUE(r) << i << ": " << r.error();
        ASSERT_EQ((*r)["ok"], true) << i << ": " << r->dump();
        auto patched = entry(is_patched);
        ASSERT_EQ(patched["command"], "/opt/corvid/corvid-sidecar") << i;
        ASSERT_EQ(patched["__corvid_cmd"], "npx") << i;
        // An answer stays true: the change is there a while later.
        EXPECT_TRUE(shows_after(config_, [&](const json& d) { return is_patched(d["mcpServers"]["fs"]); })) << i;
        auto stopped = intercept_stop("fs");
        ASSERT_TRUE(stopped) << i << ": " << stopped.error();
        ASSERT_EQ((*stopped)["ok"], true) << i << ": " << stopped->dump();
        ASSERT_EQ(entry([&](const json& e) { return e == original; }), original) << i;
        ASSERT_FALSE(fs::exists(backup_)) << i;
        EXPECT_TRUE(shows_after(config_, [&](const json& d) { return d["mcpServers"]["fs"] == original; })) << i;
    }
    client.stop();
    std::printf("busy client: %llu writes, %llu undone\n", static_cast<unsigned long long>(client.writes()),
                static_cast<unsigned long long>(client.lost()));
    // At most one client write may be undone, and more than 50 writes show that the client was
    // really writing throughout the cycles.
    EXPECT_LE(client.lost(), 1u) << "of " << client.writes();
    EXPECT_GT(client.writes(), 50u);
}

}  // namespace
}  // namespace corvid::intercept
