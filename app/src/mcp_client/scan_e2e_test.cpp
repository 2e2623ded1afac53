// Our corvid-sidecar's scan over a fixture home: every kind of client file,
// both kinds of intercepted entry, project folders and probed HTTP servers,
// read by the back end's own reader of mcp_scan.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/client_config.h"
#include "common/env.h"
#include "common/process.h"
#include "common/testing/running.h"
#include "common/testing/special_files.h"
#include "common/testing/test_support.h"
#include "mcp_client/sidecar_records.h"

namespace corvid::mcp_client {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using corvid::testing::TempDir;

// CORVID_SIDECAR_TESTS_DIR is set by the build; `everything` is the server-everything package
// installed there, and the first test checks that it exists before using it.
const std::string tests_dir = CORVID_SIDECAR_TESTS_DIR;
const std::string everything = tests_dir + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

// Every value a scan must never print.
const std::vector<std::string> secrets = {"desktop-secret-1", "relay-secret-2",  "own-secret-3",
                                          "header-secret-4",  "claude-secret-5", "folder-secret-6"};

// Creates the parent folders first, so nested client paths need no setup, and writes the JSON
// indented by 2.
void write_json(const fs::path& file, const json& doc) {
    fs::create_directories(file.parent_path());
    corvid::testing::write_file(file, doc.dump(2));
}

using corvid::testing::Running;

// Spawns the command into `r`, then polls each port up to 200 times, 50 ms apart (about 10 s),
// until a loopback connection is accepted, so the scan never starts before its servers listen.
void start(Running& r, common::Command command, const std::vector<std::uint16_t>& ports) {
    auto s = common::spawn(std::move(command));
    ASSERT_TRUE(s) << s.error();
    r.proc = std::move(*s);
    for (auto port : ports) {
        for (int i = 0; i < 200 && !corvid::testing::loopback_accepts(port); ++i) std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(corvid::testing::loopback_accepts(port)) << port;
    }
}

// Answers every request on each port as an MCP server would its initialize.
const char* fake_mcp = R"(
const http = require("node:http");
for (const p of process.argv.slice(1)) {
  http.createServer((q, r) => {
    r.setHeader("content-type", "application/json");
    r.end(JSON.stringify({ jsonrpc: "2.0", id: 1, result: { protocolVersion: "2025-06-18", capabilities: {},
                                                            serverInfo: { name: "fake", version: "1" } } }));
  }).listen(+p, "127.0.0.1");
})";

// The temporary folder holds `appdata` and `home`. Scans run with APPDATA and USERPROFILE pointing
// at them, so only the files these tests write are read as client files.
struct Fixture {
    TempDir tmp;
    fs::path appdata = tmp / "appdata";
    fs::path home = tmp / "home";

    // CRVD_SCAN_PORTS carries the comma-separated ports the scan may probe for HTTP servers.
    std::vector<std::pair<std::string, std::string>> env(const std::string& ports) const {
        return {{"APPDATA", appdata.string()}, {"USERPROFILE", home.string()}, {"CRVD_SCAN_PORTS", ports}};
    }

    // The back end's reading of the verb's output, and its raw texts.
    struct Scan {
        IpcJson record;
        std::string out, err;
        bool timed_out = false;
    };
    // Puts the verb first, runs the real binary with `tmp` as its working directory and a 60 s
    // limit, trims trailing whitespace, and reads the result with the same mcp_scan record reader
    // the back end uses.
    Scan scan(std::vector<std::string> args, const std::string& ports) const {
        args.insert(args.begin(), "scan");
        // The working directory `tmp` makes relative --folders arguments such as "a" resolve
        // inside the fixture.
        auto run = common::run_to_completion({CORVID_SIDECAR_BIN, args, env(ports), tmp.path()}, 60s);
        EXPECT_TRUE(run);
        if (!run) return {};
        std::string trimmed = run->stdout_bytes;
        while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.pop_back();
        auto record = read_record(mcp_scan_record(), trimmed);
        EXPECT_TRUE(record) << record.error() << "\n" << run->stdout_bytes;
        // An unreadable record becomes a null IpcJson, while the raw texts stay available for
        // failure messages; a failed run returns an empty Scan.
        return {record ? *record : IpcJson(), run->stdout_bytes, run->stderr_bytes, run->timed_out};
    }
};

// Indexes a server list by "id" and fails on a repeated id, which check() below depends on to
// compare counts.
std::map<std::string, IpcJson> by_id(const IpcJson& list) {
    std::map<std::string, IpcJson> out;
    for (const auto& s : list) {
        EXPECT_EQ(out.count(s["id"].get<std::string>()), 0u) << s["id"];
        out[s["id"].get<std::string>()] = s;
    }
    return out;
}

TEST(SidecarScan, FindsEveryFileKindFolderAndProbedServerWithoutSecrets) {
    ASSERT_TRUE(fs::exists(everything)) << everything << " (npm ci in sidecar/tests)";
    Fixture f;
    const fs::path desktop = f.appdata / "Claude" / "claude_desktop_config.json";
    // The desktop file holds a plain stdio entry with a secret, an entry rewritten by the stdio
    // intercept with its __corvid_ fields, and a string value, "not-an-entry", which the expected
    // list leaves out.
    write_json(desktop, {{"mcpServers",
                          {{"files",
                            {{"command", "npx"},
                             {"args", {"-y", "@scope/server-files", "/home/me/My Docs"}},
                             {"env", {{"API_TOKEN", "desktop-secret-1"}}}}},
                           // Rewritten by our stdio intercept: its own command shows, unmarked.
                           {"relayed",
                            {{"command", "/opt/corvid/corvid-sidecar"},
                             {"args", {"stdio", "--cmd", "uvx thing --port 1", "--ws-inject", "8765"}},
                             {"env", {{"CRVD_RELAY_API_KEY", "relay-secret-2"}, {"OWN", "own-secret-3"}}},
                             {"__corvid_cmd", "uvx"},
                             {"__corvid_args", {"thing", "--port", "1"}},
                             {"__corvid_env", {{"OWN", "own-secret-3"}}}}},
                           {"not-an-entry", "x"}}}});
    // A Cursor entry with a URL and an Authorization header whose secret must not appear in the
    // output.
    const fs::path cursor =
        f.appdata / "Cursor" / "User" / "globalStorage" / "cursor.cursor-mcp-extension" / "mcp.json";
    write_json(
        cursor,
        {{"mcpServers",
          {{"remote-api",
            {{"url", "https://api.example.com/mcp"}, {"headers", {{"Authorization", "Bearer header-secret-4"}}}}}}}});
    const fs::path vscode = f.appdata / "Code" / "User" / "settings.json";
    // "connector" has type http but no URL and is expected with type "remote"; "proxied" points at
    // its intercept and carries its original URL in __corvid_url.
    write_json(vscode, {{"editor.fontSize", 14},
                        {"mcp",
                         {{"servers",
                           {{"connector", {{"type", "http"}}},
                            // Rewritten by an HTTP intercept.
                            {"proxied",
                             {{"type", "http"},
                              {"url", "http://127.0.0.1:9007/mcp"},
                              {"__corvid_url", "https://vs.example.com/mcp"}}}}}}}});
    const fs::path code_settings = f.home / ".claude" / "settings.json";
    write_json(code_settings, {{"mcpServers",
                                {{"tracked",
                                  {{"type", "http"},
                                   {"url", "http://127.0.0.1:9008/mcp"},
                                   {"__corvid_url", "https://cc.example.com/mcp"}}}}}});
    // Only the top-level "user-one" of .claude.json is expected; the per-project entry and the
    // oauthAccount secret do not appear among the config servers.
    const fs::path claude_json = f.home / ".claude.json";
    write_json(claude_json, {{"mcpServers", {{"user-one", {{"command", "node"}, {"args", {"a b.js"}}}}}},
                             {"projects", {{"/p", {{"mcpServers", {{"per-project", {{"command", "x"}}}}}}}}},
                             {"oauthAccount", {{"token", "claude-secret-5"}}}});
    const fs::path a = f.tmp / "a";
    // Folder a holds a stdio "local" and an HTTP "local" whose URL equals the tracked intercept's
    // original, so that URL appears once among the HTTP servers, under claude_code.
    write_json(
        a / ".mcp.json",
        {{"mcpServers",
          {{"local",
            {{"command", "python3"}, {"args", {"-m", "srv"}}, {"env", {{"DB_PASSWORD", "folder-secret-6"}}}}}}}});
    // The same URL as an intercepted server's own: listed once.
    write_json(a / ".claude" / "settings.json",
               {{"mcpServers", {{"local", {{"type", "http"}, {"url", "https://cc.example.com/mcp"}}}}}});
    const fs::path b = f.tmp / "b";
    write_json(b / ".vscode" / "mcp.json",
               {{"servers", {{"ws", {{"type", "stdio"}, {"command", "deno"}, {"args", {"run", "srv.ts"}}}}}}});
    fs::create_directories(b);
    // A leading comment makes this file invalid JSON: it yields no server, and its path must be
    // named on standard error.
    corvid::testing::write_file(b / ".mcp.json", "// a comment\n{\"mcpServers\":{\"never\":{\"command\":\"x\"}}}");

    // server-everything over each HTTP transport; a fake MCP server on the
    // serve port, an intercept's port and one more that is found.
    const std::uint16_t streamable = corvid::testing::free_loopback_port();
    const std::uint16_t sse = corvid::testing::free_loopback_port();
    const std::uint16_t ws = corvid::testing::free_loopback_port();
    // The intercept's proxy port is written to http-intercepts.json, so the scan must skip it even
    // though the fake server answers there.
    const std::uint16_t intercept = corvid::testing::free_loopback_port();
    const std::uint16_t fake = corvid::testing::free_loopback_port();
    write_json(f.appdata / "dev.corvid.app" / "http-intercepts.json",
               json::array({{{"server_name", "proxied"},
                             {"original_url", "https://vs.example.com/mcp"},
                             {"proxy_url", fmt::format("http://127.0.0.1:{}/mcp", intercept)},
                             {"proxy_port", intercept},
                             {"source", "vscode"},
                             {"config_path", vscode.string()},
                             {"client_label", "VS Code"}}}));
    // s1 and s2 serve server-everything over streamable HTTP and SSE on PORT; s3 runs fake_mcp
    // with `node -e`, whose process.argv.slice(1) yields the three ports.
    Running s1, s2, s3;
    start(s1, {"node", {everything, "streamableHttp"}, {{"PORT", std::to_string(streamable)}}, tests_dir},
          {streamable});
    start(s2, {"node", {everything, "sse"}, {{"PORT", std::to_string(sse)}}, tests_dir}, {sse});
    start(
        s3,
        {"node", {"-e", fake_mcp, std::to_string(fake), std::to_string(ws), std::to_string(intercept)}, {}, tests_dir},
        {fake, ws, intercept});
    // Every serving port is offered to the probe, plus port 1, where the tests start no server.
    const std::string ports = fmt::format("{},{},{},{},{},1", streamable, sse, ws, intercept, fake);

    // The fake server on `ws` is passed as the serve port, so it must not be reported as found.
    auto first = f.scan({"--folders", "a", "b", "--ws-port", std::to_string(ws)}, ports);
    const IpcJson& r = first.record;
    ASSERT_EQ(r["ok"], true) << first.out;
    EXPECT_EQ(r["error"], nullptr);
    // Each secret is searched for in the whole raw standard output, not only in the parsed fields.
    for (const auto& secret : secrets) EXPECT_EQ(first.out.find(secret), std::string::npos) << secret;
    EXPECT_NE(first.err.find((b / ".mcp.json").string()), std::string::npos) << first.err;

    // The files as the back end resolves them.
    std::map<std::string, std::string> resolved;
    {
        // The back end resolves the client files under the same APPDATA and USERPROFILE, so the
        // expected config_path values match the sidecar's.
        common::ScopedEnv scoped([&](std::string_view name) -> std::optional<std::string> {
            if (name == "APPDATA") return f.appdata.string();
            if (name == "USERPROFILE") return f.home.string();
            return std::nullopt;
        });
        for (const char* id : {"claude_desktop", "claude_code", "cursor", "vscode"})
            resolved[id] = client_config::resolve_client_config(id, std::nullopt).value_or("").string();
        // .claude.json is resolved for claude_code by passing the path explicitly.
        resolved["claude.json"] =
            client_config::resolve_client_config("claude_code", claude_json.string()).value_or("").string();
    }
    EXPECT_EQ(resolved["claude_desktop"], desktop.string());

    struct Expected {
        std::string source, file, name, type;
        json url, cmd, original_url;
        std::vector<std::string> env_keys;
        std::string label;
    };
    // Folder entries report absolute paths, so the expected folder paths are made absolute too.
    const fs::path abs_a = fs::absolute(f.tmp / "a"), abs_b = fs::absolute(f.tmp / "b");
    // cmd joins the command and its arguments, quoting the arguments that contain a space. The
    // relayed entry shows its original command from __corvid_cmd, and only OWN, from __corvid_env,
    // as an env key.
    const Expected config[] = {
        {"claude_desktop",
         resolved["claude_desktop"],
         "files",
         "stdio",
         nullptr,
         "npx -y @scope/server-files '/home/me/My Docs'",
         nullptr,
         {"API_TOKEN"},
         "Claude Desktop"},
        {"claude_desktop",
         resolved["claude_desktop"],
         "relayed",
         "stdio",
         nullptr,
         "uvx thing --port 1",
         nullptr,
         {"OWN"},
         "Claude Desktop"},
        {"claude_code",
         resolved["claude_code"],
         "tracked",
         "http",
         "http://127.0.0.1:9008/mcp",
         nullptr,
         "https://cc.example.com/mcp",
         {},
         "Claude Code"},
        {"claude_code",
         resolved["claude.json"],
         "user-one",
         "stdio",
         nullptr,
         "node 'a b.js'",
         nullptr,
         {},
         "Claude Code"},
        {"cursor",
         resolved["cursor"],
         "remote-api",
         "http",
         "https://api.example.com/mcp",
         nullptr,
         nullptr,
         {},
         "Cursor"},
        {"vscode", resolved["vscode"], "connector", "remote", nullptr, nullptr, nullptr, {}, "VS Code"},
        {"vscode",
         resolved["vscode"],
         "proxied",
         "http",
         "http://127.0.0.1:9007/mcp",
         nullptr,
         "https://vs.example.com/mcp",
         {},
         "VS Code"},
    };
    // Two entries named "local" stay apart because the file path is part of the id.
    const Expected folders[] = {
        {"claude_code_project",
         (abs_a / ".mcp.json").string(),
         "local",
         "stdio",
         nullptr,
         "python3 -m srv",
         nullptr,
         {"DB_PASSWORD"},
         "Claude Code"},
        {"claude_code_project",
         (abs_a / ".claude" / "settings.json").string(),
         "local",
         "http",
         "https://cc.example.com/mcp",
         nullptr,
         nullptr,
         {},
         "Claude Code"},
        {"vscode_ws",
         (abs_b / ".vscode" / "mcp.json").string(),
         "ws",
         "stdio",
         nullptr,
         "deno run srv.ts",
         nullptr,
         {},
         "VS Code"},
    };
    // The id is source|file|name. url, cmd and original_url pass through their text so they
    // compare with plain json values. is_intercepted must hold exactly when an original URL is
    // expected, and has_env_secrets exactly when env keys are.
    auto check = [](const IpcJson& list, const auto& expected) {
        auto found = by_id(list);
        EXPECT_EQ(found.size(), std::size(expected)) << list.dump(2);
        for (const auto& e : expected) {
            const std::string id = e.source + "|" + e.file + "|" + e.name;
            SCOPED_TRACE(id);
            ASSERT_EQ(found.count(id), 1u) << list.dump(2);
            const IpcJson& s = found[id];
            EXPECT_EQ(s["name"], e.name);
            EXPECT_EQ(s["type"], e.type);
            EXPECT_EQ(s["source"], e.source);
            EXPECT_EQ(s["source_label"], e.label);
            EXPECT_EQ(s["config_path"], e.file);
            EXPECT_EQ(json::parse(s["url"].dump()), e.url);
            EXPECT_EQ(json::parse(s["cmd"].dump()), e.cmd);
            EXPECT_EQ(s["is_intercepted"], !e.original_url.is_null());
            EXPECT_EQ(json::parse(s["original_url"].dump()), e.original_url);
            EXPECT_EQ(s["env_keys"].get<std::vector<std::string>>(), e.env_keys);
            EXPECT_EQ(s["has_env_secrets"], !e.env_keys.empty());
        }
    };
    check(r["config_servers"], config);
    check(r["folder_servers"], folders);

    // The files' HTTP servers by their own URLs, then the probed ones; each
    // URL once; never the serve port or an intercept's.
    std::map<std::string, std::string> http;  // url -> source
    // Every HTTP entry must have type http, and each URL may appear only once.
    for (const auto& s : r["http_servers"]) {
        EXPECT_EQ(s["type"], "http");
        const std::string url = s["url"].get<std::string>();
        EXPECT_EQ(http.count(url), 0u) << url;
        http[url] = s["source"].get<std::string>();
    }
    // Intercepted servers appear by their original URLs, not their proxies. The probe finds /mcp
    // on the streamable and fake ports and /sse on the SSE port; the serve and intercept ports are
    // absent.
    const std::map<std::string, std::string> expected_http = {
        {"https://cc.example.com/mcp", "claude_code"},
        {"https://api.example.com/mcp", "cursor"},
        {"https://vs.example.com/mcp", "vscode"},
        {fmt::format("http://127.0.0.1:{}/mcp", streamable), "http_probe"},
        {fmt::format("http://127.0.0.1:{}/sse", sse), "http_probe"},
        {fmt::format("http://127.0.0.1:{}/mcp", fake), "http_probe"},
    };
    EXPECT_EQ(http, expected_http) << r["http_servers"].dump(2);
    // total must equal the sum of the three list sizes.
    EXPECT_EQ(r["total"], r["config_servers"].size() + r["folder_servers"].size() + r["http_servers"].size());
    EXPECT_LT(r["scan_ms"].get<unsigned>(), 10000u);

    // Again, without HTTP and with another serve port: the same ids.
    auto second = f.scan({"--no-http", "--folders", "a", "b", "--ws-port", "9"}, ports);
    ASSERT_EQ(second.record["ok"], true) << second.out;
    EXPECT_EQ(second.record["http_servers"], IpcJson::array());
    auto ids = [](const IpcJson& list) {
        std::vector<std::string> out;
        for (const auto& s : list) out.push_back(s["id"].get<std::string>());
        return out;
    };
    EXPECT_EQ(ids(second.record["config_servers"]), ids(r["config_servers"]));
    EXPECT_EQ(ids(second.record["folder_servers"]), ids(r["folder_servers"]));
}

// Each special kind of file is put in every place the scan reads; the scan must skip them all by
// type instead of opening them, and name each one on standard error.
TEST(SidecarScan, FilesThatAreNoRegularFilesAreSkippedAndNamedNeverWaitedOn) {
    Fixture f;
    fs::create_directories(f.home);
    // In the folders, every kind in every file's place; the client and the
    // intercept list FIFOs too; one file a folder holds is a real one.
    std::vector<fs::path> skipped;
    const fs::path desktop = f.appdata / "Claude" / "claude_desktop_config.json";
    const fs::path intercepts = f.appdata / "dev.corvid.app" / "http-intercepts.json";
    // The desktop file and the intercept list are made FIFOs; opening a FIFO to read waits for a
    // writer, which timed_out below would catch.
    for (const auto& file : {desktop, intercepts}) {
        ASSERT_TRUE(corvid::testing::make_special(file, corvid::testing::SpecialKind::fifo));
        skipped.push_back(file);
    }
    std::vector<std::string> folders;
    for (const auto& c : corvid::testing::special_cases) {
        // Folders are named p0, p1, … after the count so far, one per special case, and each holds
        // all three folder file names as that kind.
        const fs::path dir = fs::absolute(f.tmp / fmt::format("p{}", folders.size()));
        folders.push_back(dir.string());
        for (const auto& file : {dir / ".mcp.json", dir / ".claude" / "settings.json", dir / ".vscode" / "mcp.json"}) {
            ASSERT_TRUE(corvid::testing::make_special(file, c.kind)) << c.name;
            skipped.push_back(file);
        }
    }
    const fs::path real = fs::absolute(f.tmp / "real");
    // The one regular file comes last and must be the only folder server found.
    write_json(real / ".mcp.json", {{"mcpServers", {{"local", {{"command", "python3"}}}}}});
    folders.push_back(real.string());

    std::vector<std::string> args = {"--folders"};
    args.insert(args.end(), folders.begin(), folders.end());
    // Only port 1 is offered to the probe.
    auto scan = f.scan(args, "1");
    ASSERT_FALSE(scan.timed_out) << "the scan waited on a file";
    ASSERT_EQ(scan.record["ok"], true) << scan.out;
    EXPECT_EQ(scan.record["config_servers"], IpcJson::array());
    ASSERT_EQ(scan.record["folder_servers"].size(), 1u) << scan.out;
    EXPECT_EQ(scan.record["folder_servers"][0]["config_path"], (real / ".mcp.json").string());
    for (const auto& file : skipped) {
        // The intercept list is not a client's file: it is left out without a word.
        if (file == intercepts) continue;
        std::error_code ec;
        // A directory gives the OS's own "Is a directory" text; every other kind gives
        // not_regular_file_text.
        const std::string why = fs::is_directory(file, ec) ? "Is a directory (os error 21)"
                                                           : std::string(client_config::not_regular_file_text);
        // Each skipped path must appear on standard error in the form "scan: skipped <path>:
        // <reason>".
        EXPECT_NE(scan.err.find(fmt::format("scan: skipped {}: {}", file.string(), why)), std::string::npos)
            << file << "\n"
            << scan.err;
    }
}

TEST(SidecarScan, AnEmptyHomeAndASilentPortStillAnswerSoon) {
    Fixture f;
    fs::create_directories(f.home);
    // Accepts connections (into its backlog) and never answers.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 in a zeroed address lets the kernel choose a free port, which getsockname then reads
    // back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // With a backlog of 16 and no accept() ever called, the probe's connection succeeds but gets
    // no reply, so the scan must end its probe on its own well within 10 s.
    ASSERT_EQ(::listen(fd, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const auto started = std::chrono::steady_clock::now();
    auto scan = f.scan({}, std::to_string(ntohs(addr.sin_port)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    ::close(fd);
    EXPECT_EQ(scan.record["ok"], true) << scan.out;
    for (const char* list : {"config_servers", "folder_servers", "http_servers"})
        EXPECT_EQ(scan.record[list], IpcJson::array()) << list;
    // With an empty home and nothing found, every list is empty and total is 0.
    EXPECT_EQ(scan.record["total"], 0);

    // A --ws-port that is not a number still yields a readable record: ok false, with an error
    // that names the option.
    auto bad = f.scan({"--ws-port", "x"}, "1");
    EXPECT_EQ(bad.record["ok"], false);
    EXPECT_NE(bad.record["error"].get<std::string>().find("--ws-port"), std::string::npos);
}

}  // namespace
}  // namespace corvid::mcp_client
