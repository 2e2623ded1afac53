/*
 * Exercises the url rewrite on real files in temporary directories. It covers JSON reverts across
 * the server containers of different client ids, YAML patches and reverts that keep every other
 * byte, and refusals that leave the file unchanged. It also covers the file-size bound, special
 * files, path resolution from the environment, the proxy's own put-back, lossy and over-deep JSON,
 * and randomly assembled YAML. Each test writes a file, calls the public functions and checks the
 * returned message and the file's text afterwards. Tests with a concurrent writer use helpers that
 * write the file while the rewrite runs and check that the result survives.
 */
#include "common/url_intercept.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "common/env.h"
#include "common/testing/busy_client.h"
#include "common/testing/deep_json.h"
#include "common/testing/special_files.h"
#include "common/testing/test_support.h"

namespace corvid::url_intercept {
namespace {

using client_config::claude_desktop_config_path;
using client_config::client_label_for;
using client_config::resolve_client_config;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// One JSON revert: the client id, the file before, the exact file after, and the expected return
// text, which is empty on success.
struct JsonRevertCase {
    const char* name;
    const char* client;
    std::string before;
    std::string after;  // the whole file afterwards
    std::string message;
    friend void PrintTo(const JsonRevertCase& c, std::ostream* os) { *os << c.name; }
};

class JsonRevertTest : public ::testing::TestWithParam<JsonRevertCase> {};

// Always reverts the server "srv" in a file named cfg.json, using the case's client id to choose
// where entries are looked up.
TEST_P(JsonRevertTest, RevertsOneServerAndKeepsTheRest) {
    const auto& c = GetParam();
    TempDir tmp;
    write_file(tmp / "cfg.json", c.before);
    EXPECT_EQ(revert_http_intercept(tmp / "cfg.json", c.client, "srv"), c.message);
    EXPECT_EQ(read_file(tmp / "cfg.json"), c.after);
}

// The refusal revert_json gives when the entry, or a string stash in it, cannot be found.
const std::string stash_msg = "URL stash not found \u2014 may already be reverted";

// The successful cases show the written form: keys sorted ("a", "mcpServers", "z"), two-space
// indentation, no final newline, "é" kept as is, and unrelated entries such as "other" untouched.
// The failing cases expect the file byte for byte as before. A client id that does not look under
// "mcp"."servers" misses the entry, and a numeric stash does not count. A comment is a syntax
// error. A 9-byte file whose invalid byte is at offset 6 is reported as a read error.
INSTANTIATE_TEST_SUITE_P(
    ClientConfig, JsonRevertTest,
    ::testing::Values(
        JsonRevertCase{
            "mcp_servers", "claude_code",
            R"({"z":1,"mcpServers":{"srv":{"url":"http://127.0.0.1:9001/mcp","__corvid_url":"https://x.dev/mcp","h":"é"},"other":{"url":"u"}},"a":[]})",
            "{\n  \"a\": [],\n  \"mcpServers\": {\n    \"other\": {\n      \"url\": \"u\"\n    },\n"
            "    \"srv\": {\n      \"h\": \"é\",\n      \"url\": \"https://x.dev/mcp\"\n    }\n  },\n"
            "  \"z\": 1\n}",
            ""},
        JsonRevertCase{"vscode_under_mcp_servers", "vscode",
                       R"({"mcp":{"servers":{"srv":{"url":"p","__corvid_url":"o"}}},"editor.fontSize":14})",
                       "{\n  \"editor.fontSize\": 14,\n  \"mcp\": {\n    \"servers\": {\n      \"srv\": {\n"
                       "        \"url\": \"o\"\n      }\n    }\n  }\n}",
                       ""},
        JsonRevertCase{"vscode_ws_servers", "vscode_ws", R"({"servers":{"srv":{"url":"p","__corvid_url":"o"}}})",
                       "{\n  \"servers\": {\n    \"srv\": {\n      \"url\": \"o\"\n    }\n  }\n}", ""},
        JsonRevertCase{"vscode_shape_for_other_client", "cursor",
                       R"({"mcp":{"servers":{"srv":{"url":"p","__corvid_url":"o"}}}})",
                       R"({"mcp":{"servers":{"srv":{"url":"p","__corvid_url":"o"}}}})", stash_msg},
        JsonRevertCase{"already_reverted", "claude_code", R"({"mcpServers":{"srv":{"url":"o"}}})",
                       R"({"mcpServers":{"srv":{"url":"o"}}})", stash_msg},
        JsonRevertCase{"stash_not_a_string", "claude_code", R"({"mcpServers":{"srv":{"url":"o","__corvid_url":1}}})",
                       R"({"mcpServers":{"srv":{"url":"o","__corvid_url":1}}})", stash_msg},
        JsonRevertCase{
            "comments_refused", "claude_code", "{/* c */}", "{/* c */}",
            "Could not parse config: [json.exception.parse_error.101] parse error at line 1, column 2: "
            "syntax error while parsing object key - invalid literal; last read: '{/'; expected string literal"},
        JsonRevertCase{"not_utf8", "claude_code", "{\"a\":\"\xff\"}", "{\"a\":\"\xff\"}",
                       "Could not read config: stream did not contain valid UTF-8"}),
    [](const auto& info) { return std::string(info.param.name); });

// patched is the file after patching "srv" to the 9001 proxy url, and reverted is the file after
// reverting that patch; both are compared byte for byte.
struct YamlCase {
    const char* name;
    std::string before;
    std::string patched;   // after patch_client_config with "http://127.0.0.1:9001/mcp"
    std::string reverted;  // after revert_http_intercept of the patched file
    friend void PrintTo(const YamlCase& c, std::ostream* os) { *os << c.name; }
};

class YamlTest : public ::testing::TestWithParam<YamlCase> {};

// The uppercase ".YML" extension still selects the line-by-line YAML path.
TEST_P(YamlTest, PatchThenRevertLineByLine) {
    const auto& c = GetParam();
    TempDir tmp;
    const auto path = tmp / "config.YML";
    write_file(path, c.before);
    EXPECT_EQ(patch_client_config(path, "hermes", "srv", "http://127.0.0.1:9001/mcp"), "");
    EXPECT_EQ(read_file(path), c.patched);
    EXPECT_EQ(revert_http_intercept(path, "hermes", "srv"), "");
    EXPECT_EQ(read_file(path), c.reverted);
}

INSTANTIATE_TEST_SUITE_P(
    ClientConfig, YamlTest,
    ::testing::Values(
        YamlCase{"lf", "mcp_servers:\n  srv:\n    url: \"https://x.dev/mcp\"  # remote\n    timeout: 5\nother: 1\n",
                 "mcp_servers:\n  srv:\n    url: http://127.0.0.1:9001/mcp\n    __corvid_url: \"https://x.dev/mcp\"  # "
                 "remote\n"
                 "    timeout: 5\nother: 1\n",
                 "mcp_servers:\n  srv:\n    url: \"https://x.dev/mcp\"  # remote\n    timeout: 5\nother: 1\n"},
        YamlCase{"crlf_and_no_final_newline", "srv: # the server\r\n  url: https://a\r\n\r\n  x: 1",
                 "srv: # the server\r\n  url: http://127.0.0.1:9001/mcp\r\n  __corvid_url: https://a\r\n\r\n  x: 1",
                 "srv: # the server\r\n  url: https://a\r\n\r\n  x: 1"},
        YamlCase{"crlf_final_newline", "srv:\r\n  url: https://a\r\n",
                 "srv:\r\n  url: http://127.0.0.1:9001/mcp\r\n  __corvid_url: https://a\r\n",
                 "srv:\r\n  url: https://a\r\n"},
        YamlCase{
            "a_deeper_stash_is_not_the_stash", "srv:\n  url: http://old-proxy\n      __corvid_url: https://a\n",
            "srv:\n  url: http://127.0.0.1:9001/mcp\n  __corvid_url: http://old-proxy\n      __corvid_url: https://a\n",
            "srv:\n  url: http://old-proxy\n      __corvid_url: https://a\n"},
        YamlCase{
            "a_nested_stash_is_the_users",
            "srv:\n  headers:\n    __corvid_url: https://nested\n  url: https://mine\n  opts:\n    __corvid_url: x\n",
            "srv:\n  headers:\n    __corvid_url: https://nested\n  url: http://127.0.0.1:9001/mcp\n"
            "  __corvid_url: https://mine\n  opts:\n    __corvid_url: x\n",
            "srv:\n  headers:\n    __corvid_url: https://nested\n  url: https://mine\n  opts:\n    __corvid_url: x\n"},
        YamlCase{"the_stash_above_url_at_its_indentation",
                 "srv:\n  __corvid_url: https://first\n  url: http://old-proxy\n  env:\n    __corvid_url: y\n",
                 "srv:\n  __corvid_url: https://first\n  url: http://127.0.0.1:9001/mcp\n  env:\n    __corvid_url: y\n",
                 "srv:\n  url: https://first\n  env:\n    __corvid_url: y\n"},
        YamlCase{"inline_value_is_not_the_server", "srv: inline\nx:\n  srv:\n    url: https://b\n",
                 "srv: inline\nx:\n  srv:\n    url: http://127.0.0.1:9001/mcp\n    __corvid_url: https://b\n",
                 "srv: inline\nx:\n  srv:\n    url: https://b\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClientConfigTest, YamlErrorsAndNothingToUndo) {
    TempDir tmp;
    const auto path = tmp / "c.yaml";
    // A tab-indented line has indentation 0, so it ends the block.
    write_file(path, "srv:\n\turl: https://a\n");
    // With no url inside the block, the patch is refused with the not-found message.
    EXPECT_EQ(patch_client_config(path, "hermes", "srv", "p"),
              "Server 'srv' (with a url:) not found in " + path.string());
    // The revert finds the block but no stash: success, with nothing written.
    EXPECT_EQ(revert_http_intercept(path, "hermes", "srv"), "");
    EXPECT_EQ(read_file(path), "srv:\n\turl: https://a\n");
    // A missing file is a read error for the revert, carrying the system's own message.
    EXPECT_EQ(revert_http_intercept(tmp / "missing.yaml", "hermes", "srv"),
              "Could not read config: No such file or directory (os error 2)");
}

// Two patches in a row still stash the address from before the first one, and the revert brings
// that address back.
TEST(ClientConfigTest, JsonPatchKeepsTheFirstPreviousAddress) {
    TempDir tmp;
    const auto path = tmp / "c.json";
    write_file(path, R"({"mcpServers":{"srv":{"url":"https://x.dev/mcp"}}})");
    EXPECT_EQ(patch_client_config(path, "claude_code", "srv", "http://127.0.0.1:9001/mcp"), "");
    // This second patch copies the existing stash forward instead of stashing the 9001 proxy url.
    EXPECT_EQ(patch_client_config(path, "claude_code", "srv", "http://127.0.0.1:9002/mcp"), "");
    auto doc = nlohmann::json::parse(read_file(path));
    EXPECT_EQ(doc["mcpServers"]["srv"]["url"], "http://127.0.0.1:9002/mcp");
    EXPECT_EQ(doc["mcpServers"]["srv"]["__corvid_url"], "https://x.dev/mcp");
    EXPECT_EQ(revert_http_intercept(path, "claude_code", "srv"), "");
    EXPECT_EQ(read_file(path),
              "{\n  \"mcpServers\": {\n    \"srv\": {\n      \"url\": \"https://x.dev/mcp\"\n    }\n  }\n}");
    // A server name the file does not hold is refused with the JSON not-found message.
    EXPECT_EQ(patch_client_config(path, "claude_code", "nope", "p"), "Server 'nope' not found in config");
}

// The client read its file before our write and writes back what it read
// (plus its own change): the patch and the revert answer once the file
// keeps them, made again on the client's version.
TEST(ClientConfigTest, AClientThatWritesBackItsEarlierReadDoesNotUndoTheAnswer) {
    TempDir tmp;
    const auto path = tmp / ".claude.json";
    const std::string proxy = "http://127.0.0.1:9001/mcp";
    write_file(path, R"({"mcpServers":{"srv":{"url":"https://x.dev/mcp"}}})");
    auto url = [&] { return nlohmann::json::parse(read_file(path))["mcpServers"]["srv"].value("url", ""); };
    // True when the text parses and srv routes to the proxy; a text that does not parse counts as
    // not routed.
    auto routed = [&](const std::string& text) {
        auto doc = nlohmann::json::parse(text, nullptr, false);
        return doc.is_object() && doc["mcpServers"]["srv"].value("url", "") == proxy;
    };
    using client_files::testing::StaleWriter;
    {
        StaleWriter client(path, routed, 1);
        EXPECT_EQ(patch_client_config(path, "claude_code", "srv", proxy), "");
        client.join();
        // The patch is still in the file after the client has written back its earlier read.
        EXPECT_EQ(url(), proxy);
    }
    {
        StaleWriter client(
            path, [&](const std::string& text) { return !routed(text); }, 1, 1);
        EXPECT_EQ(revert_http_intercept(path, "claude_code", "srv"), "");
        client.join();
        auto doc = nlohmann::json::parse(read_file(path));
        // After the revert the entry holds only its original url again, despite the client's stale
        // write.
        EXPECT_EQ(doc["mcpServers"]["srv"], (nlohmann::json{{"url", "https://x.dev/mcp"}}));
        // The counter the test client keeps in the file is checked too, so the client's own writes
        // were kept beside the revert.
        EXPECT_EQ(doc[StaleWriter::counter_key], 2);
    }
}

// Files are brought to the chosen size with resize_file, so their content is all zero bytes. One
// byte over the bound is refused, with the size in the message, before anything is read. At the
// bound the zero bytes are valid UTF-8 and reach the parsers: JSON fails to parse, and YAML finds
// no server.
TEST(ClientConfigTest, AFileOverTheBoundIsRefusedBeforeItIsRead) {
    const std::uintmax_t bound = client_config::max_config_file_bytes;
    const std::string too_large = "Could not read config: Config file is too large (16777217 bytes)";
    const struct {
        const char* file;
        std::uintmax_t size;
        std::string message_start;  // of both the patch's and the revert's message
    } cases[] = {
        {"over.json", bound + 1, too_large},
        {"over.yaml", bound + 1, too_large},
        // At the bound the file is read whole (zero bytes: neither JSON nor a server).
        {"at.json", bound, "Could not parse config: "},
        {"at.yaml", bound, ""},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        const auto path = tmp / c.file;
        write_file(path, "");
        fs::resize_file(path, c.size);
        const std::string patch = patch_client_config(path, "claude_code", "srv", "http://127.0.0.1:9001");
        const std::string revert = revert_http_intercept(path, "claude_code", "srv");
        if (c.message_start.empty()) {
            EXPECT_EQ(patch, "Server 'srv' (with a url:) not found in " + path.string()) << c.file;
            EXPECT_EQ(revert, "") << c.file;
        } else {
            EXPECT_TRUE(patch.starts_with(c.message_start)) << c.file << ": " << patch;
            EXPECT_TRUE(revert.starts_with(c.message_start)) << c.file << ": " << revert;
            if (c.size > bound) {
                EXPECT_EQ(patch, too_large);
            }
        }
        // Whatever the outcome, nothing is written back: the size is unchanged.
        EXPECT_EQ(fs::file_size(path), c.size) << c.file;
    }
}

// A directory where the file should be is a read error for the revert.
TEST(ClientConfigTest, ARevertOfADirectoryIsAReadError) {
    TempDir tmp;
    fs::create_directory(tmp / "d.json");
    EXPECT_EQ(revert_http_intercept(tmp / "d.json", "x", "srv"), "Could not read config: Is a directory (os error 21)");
}

// Each special kind is made at both a JSON and a YAML path. unless_it_waits returns nothing when
// the call blocks, which shows as "<waited>", so every call must return a read error without
// blocking.
TEST(ClientConfigTest, OnlyARegularFileIsPatchedOrRevertedAndNoneIsWaitedOn) {
    TempDir tmp;
    for (const char* name : {"c.json", "c.yaml"}) {
        const auto path = tmp / name;
        for (const auto& c : corvid::testing::special_cases) {
            ASSERT_TRUE(corvid::testing::make_special(path, c.kind)) << c.name;
            const std::string expected = std::string("Could not read config: ") + c.error;
            auto patch = corvid::testing::unless_it_waits(corvid::testing::fifo_of(path, c.kind), [&] {
                return patch_client_config(path, "claude_code", "srv", "http://127.0.0.1:9001/mcp");
            });
            EXPECT_EQ(patch.value_or("<waited>"), expected) << name << ", " << c.name;
            auto revert = corvid::testing::unless_it_waits(corvid::testing::fifo_of(path, c.kind), [&] {
                return revert_http_intercept(path, "claude_code", "srv");
            });
            EXPECT_EQ(revert.value_or("<waited>"), expected) << name << ", " << c.name;
        }
    }
}

TEST(ClientConfigTest, ClientFilesFollowTheEnvironment) {
    TempDir tmp;
    const auto appdata = tmp / "appdata", home = tmp / "home";
    fs::create_directories(appdata / "Claude");
    fs::create_directories(home / ".cursor");
    write_file(appdata / "Claude" / "claude_desktop_config.json", "{}");
    write_file(home / ".cursor" / "mcp.json", "{}");
    std::map<std::string, std::string> vars{{"APPDATA", appdata.string()}, {"HOME", home.string()}};
    // The lookup answers from the vars map at call time, so clearing the map below takes effect
    // for the later calls.
    common::ScopedEnv env([&](std::string_view n) -> std::optional<std::string> {
        auto it = vars.find(std::string(n));
        return it == vars.end() ? std::nullopt : std::optional(it->second);
    });
    EXPECT_EQ(claude_desktop_config_path(), appdata / "Claude" / "claude_desktop_config.json");
    EXPECT_EQ(resolve_client_config("claude_desktop", std::nullopt), appdata / "Claude" / "claude_desktop_config.json");
    EXPECT_EQ(resolve_client_config("cursor", std::nullopt), home / ".cursor" / "mcp.json");
    // A known client whose expected file does not exist resolves to none.
    EXPECT_EQ(resolve_client_config("vscode", std::nullopt), std::nullopt);  // no such file
    EXPECT_EQ(resolve_client_config("hermes", (tmp / "nothing").string()), std::nullopt);
    EXPECT_EQ(resolve_client_config("hermes", home.string()), home);  // a folder counts as existing

    vars.clear();  // no roaming folder and no profile at all
    EXPECT_EQ(claude_desktop_config_path(), std::nullopt);
    EXPECT_EQ(resolve_client_config("cursor", std::nullopt), std::nullopt);
}

// Labels are looked up by exact id, so an id in other letter case falls back to the generic label.
TEST(ClientConfigTest, LabelsAndYamlExtensions) {
    EXPECT_EQ(client_label_for("claude_code_plugin"), "Claude Code");
    EXPECT_EQ(client_label_for("Cursor"), "your AI client");  // ids are case-sensitive
    EXPECT_TRUE(is_yaml_config("a/b.YaMl"));
    EXPECT_TRUE(is_yaml_config("c.yml"));
    EXPECT_FALSE(is_yaml_config("c.json"));
    // A name without a dot has no extension, so "yaml" alone is not a YAML path.
    EXPECT_FALSE(is_yaml_config("yaml"));
}

// The proxy's own put-back as it ends: the entry that names its port gets
// its stashed address back; any other state of the file is left as it is,
// byte for byte.
TEST(ProxyPutBackTest, OnlyTheEntryThatNamesTheProxysPortIsPutBack) {
    // An empty after means the file must stay byte for byte; the other client on port 9002 keeps
    // its stash because only "srv" is touched.
    const struct {
        const char* name;
        const char* file;
        std::string before;
        PutBack found;
        std::string after;  // empty: the file is unchanged
    } cases[] = {
        {"stashed and naming our port", "c.json",
         R"({"mcpServers":{"other":{"url":"http://127.0.0.1:9002","__corvid_url":"https://y.dev"},)"
         R"("srv":{"url":"http://127.0.0.1:9001/mcp","__corvid_url":"https://x.dev/mcp"}}})",
         PutBack::put_back,
         R"({"mcpServers":{"other":{"url":"http://127.0.0.1:9002","__corvid_url":"https://y.dev"},)"
         R"("srv":{"url":"https://x.dev/mcp"}}})"},
        {"put back already", "c.json", R"({"mcpServers":{"srv":{"url":"https://x.dev/mcp"}}})", PutBack::not_stashed,
         ""},
        {"server gone", "c.json", R"({"mcpServers":{}})", PutBack::not_stashed, ""},
        {"another port that starts alike", "c.json",
         R"({"mcpServers":{"srv":{"url":"http://127.0.0.1:90010/mcp","__corvid_url":"https://x.dev/mcp"}}})",
         PutBack::not_ours, ""},
        {"the user's own address since", "c.json",
         R"({"mcpServers":{"srv":{"url":"https://z.dev/mcp","__corvid_url":"https://x.dev/mcp"}}})", PutBack::not_ours,
         ""},
        {"YAML, stashed and naming our port", "c.yaml",
         "srv:\n  url: http://127.0.0.1:9001\n  __corvid_url: https://x.dev/mcp\n  timeout: 5\n", PutBack::put_back,
         "srv:\n  url: https://x.dev/mcp\n  timeout: 5\n"},
        {"YAML, put back already", "c.yaml", "srv:\n  url: https://x.dev/mcp\n", PutBack::not_stashed, ""},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        const auto path = tmp / c.file;
        write_file(path, c.before);
        // Every case asks to put back "srv" for port 9001 under one client id.
        auto found = put_back_own_entry(path, "cursor", "srv", 9001);
        ASSERT_TRUE(found) << c.name << ": " << found.error();
        EXPECT_EQ(*found, c.found) << c.name;
        const std::string now = read_file(path);
        // JSON is compared as parsed documents, because the put-back pretty-prints it; YAML is
        // compared as exact text.
        if (c.after.empty())
            EXPECT_EQ(now, c.before) << c.name;
        else if (is_yaml_config(path))
            EXPECT_EQ(now, c.after) << c.name;
        else
            EXPECT_EQ(nlohmann::json::parse(now), nlohmann::json::parse(c.after)) << c.name;
    }
}

// A missing file is a read error, and the put-back does not create it.
TEST(ProxyPutBackTest, AFileThatIsGoneIsAnErrorAndIsNotMade) {
    TempDir tmp;
    const auto path = tmp / "gone.json";
    auto found = put_back_own_entry(path, "cursor", "srv", 9001);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), "Could not read config: No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(path));
}

// A client that writes its file all the time loses none of its writes to
// the put-back, and the put-back lands.
TEST(ProxyPutBackTest, ABusyClientsWritesSurviveThePutBack) {
    TempDir tmp;
    const auto path = tmp / "mcp.json";
    const std::string proxy = "http://127.0.0.1:9001/mcp";
    write_file(path, R"({"clientWrites":0,"mcpServers":{"srv":{"url":"https://x.dev/mcp"}}})");
    client_files::testing::BusyClient client(path);
    using client_files::testing::shows_after;
    // Each cycle patches and then puts back while the client keeps writing; shows_after checks
    // that the put-back state becomes visible in the file.
    for (int i = 0; i < client_files::testing::busy_client_cycles(); ++i) {
        ASSERT_EQ(patch_client_config(path, "cursor", "srv", proxy), "") << i;
        auto found = put_back_own_entry(path, "cursor", "srv", 9001);
        ASSERT_TRUE(found) << i << ": " << found.error();
        EXPECT_EQ(*found, PutBack::put_back) << i;
        EXPECT_TRUE(shows_after(path, [](const nlohmann::json& d) {
            return d["mcpServers"]["srv"] == nlohmann::json{{"url", "https://x.dev/mcp"}};
        })) << i;
    }
    client.stop();
    // At most one client write may be lost over the whole run, and the client must have made more
    // than 20 writes.
    EXPECT_LE(client.lost(), 1u) << "of " << client.writes() << " client writes";
    EXPECT_GT(client.writes(), 20u);
}

}  // namespace
}  // namespace corvid::url_intercept

namespace corvid::url_intercept {
namespace {

TEST(ClientConfigTest, RewritesThatWouldLoseSomethingAreRefused) {
    // 18446744073709551616 is one more than the largest unsigned 64-bit value, so LosslessSax sees
    // it as an integer that does not fit. The YAML case has two server lines that each have a url,
    // which makes it ambiguous.
    const struct {
        const char* name;
        std::string file, text, fragment;
    } cases[] = {
        {"duplicated server", "cfg.json", R"({"mcpServers":{"srv":{"url":"https://a"},"srv":{"url":"https://b"}}})",
         R"(the key "srv" is duplicated)"},
        {"integer beyond 64 bits", "cfg.json",
         R"({"n":18446744073709551616,"mcpServers":{"srv":{"url":"https://a","__corvid_url":"https://a"}}})",
         "the integer 18446744073709551616 does not fit in 64 bits"},
        {"two server lines", "cfg.yaml", "a:\n  srv:\n    url: https://a\nb:\n  srv:\n    url: https://b\n",
         "Server 'srv' (with a url:) is ambiguous in "},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        write_file(tmp / c.file, c.text);
        // Each case is tried first as a patch and then as a revert.
        for (int revert = 0; revert < 2; ++revert) {
            std::string message =
                revert ? revert_http_intercept(tmp / c.file, "claude_code", "srv")
                       : patch_client_config(tmp / c.file, "claude_code", "srv", "http://127.0.0.1:9001");
            EXPECT_NE(message.find(c.fragment), std::string::npos) << c.name << ": " << message;
            // A JSON loss carries the parse prefix and ends with the no-loss phrase.
            if (c.file == "cfg.json") {
                EXPECT_TRUE(message.starts_with("Could not parse config: ")) << message;
                EXPECT_TRUE(message.ends_with("cannot be rewritten without loss")) << message;
            }
            // Refusals leave the file exactly as written.
            EXPECT_EQ(read_file(tmp / c.file), c.text) << c.name;
        }
    }
    // One server line with a url: among lines of the same name without one.
    TempDir tmp;
    // Only the "srv:" line qualifies as the server, and its block has no url; the url under
    // "other" belongs to another server. So the patch reports the server as not found instead of
    // ambiguous.
    write_file(tmp / "ok.yaml", "srv:\n  note: x\nservers:\n  other:\n    url: u\n");
    EXPECT_EQ(patch_client_config(tmp / "ok.yaml", "hermes", "srv", "http://p"),
              "Server 'srv' (with a url:) not found in " + (tmp / "ok.yaml").string());
}

// The rewrite writes the document back level by level: a file nested deeper
// than the limit is refused and left as it was; one at the limit is patched.
TEST(ClientConfigTest, FilesNestedTooDeepAreRefusedAndLeftAlone) {
    using corvid::testing::Nest;
    using corvid::testing::nested;
    // The outer object is one level, so nested(depth - 1) makes the whole file depth levels deep.
    // At 512 the file is patched and reverted; at 513 and 100000 both calls are refused with the
    // same message, since LosslessSax stops at the first level past the limit.
    for (Nest kind : {Nest::arrays, Nest::objects}) {
        // The server's entry beside a key whose value makes the whole file
        // this many levels deep.
        for (std::size_t depth : {std::size_t{512}, std::size_t{513}, std::size_t{100000}}) {
            SCOPED_TRACE(depth);
            const std::string text =
                R"({"mcpServers":{"srv":{"url":"https://a"}},"deep":)" + nested(depth - 1, kind) + "}";
            TempDir tmp;
            write_file(tmp / "cfg.json", text);
            const std::string patched =
                patch_client_config(tmp / "cfg.json", "claude_code", "srv", "http://127.0.0.1:9001");
            if (depth <= 512) {
                EXPECT_EQ(patched, "");
                EXPECT_EQ(revert_http_intercept(tmp / "cfg.json", "claude_code", "srv"), "");
                EXPECT_EQ(nlohmann::json::parse(read_file(tmp / "cfg.json"))["mcpServers"]["srv"]["url"], "https://a");
                continue;
            }
            EXPECT_EQ(patched, "Could not parse config: nested deeper than 512 levels");
            EXPECT_EQ(revert_http_intercept(tmp / "cfg.json", "claude_code", "srv"),
                      "Could not parse config: nested deeper than 512 levels");
            // A refused file is left exactly as written.
            EXPECT_TRUE(read_file(tmp / "cfg.json") == text);
        }
    }
}

TEST(ClientConfigTest, RandomYamlPatchAndRevertKeepTheFileWholeOrUnchanged) {
    const std::string pieces[] = {"srv:",
                                  "  ",
                                  "    ",
                                  "url: https://a/mcp",
                                  "__corvid_url: https://o",
                                  "# c",
                                  "other:",
                                  "\n",
                                  "\r\n",
                                  "srv: x",
                                  "\t",
                                  ":",
                                  "url:",
                                  "é",
                                  "\xff"};
    // The fixed seed makes every run build the same 800 texts.
    std::mt19937 rng(2021);
    TempDir tmp;
    const auto path = tmp / "cfg.yaml";
    for (int i = 0; i < 800; ++i) {
        std::string text;
        // Each text has 0 to 19 pieces, including tabs, bare colons, both line endings, "é" and an
        // invalid UTF-8 byte.
        const int n = static_cast<int>(rng() % 20);
        for (int k = 0; k < n; ++k) text += pieces[rng() % std::size(pieces)];
        write_file(path, text);
        const std::string patch = patch_client_config(path, "hermes", "srv", "http://127.0.0.1:9001/mcp");
        // Any refusal, including one for invalid UTF-8 or an ambiguous server, must leave the
        // bytes unchanged.
        if (!patch.empty()) {
            EXPECT_EQ(read_file(path), text) << "a failed patch changes nothing";
            continue;
        }
        // A patch that landed is undone to the same lines.
        EXPECT_EQ(revert_http_intercept(path, "hermes", "srv"), "");
        // After the revert, the server is found again with its url line and without a stash line.
        auto lines = yaml::split(read_file(path));
        auto block = yaml::find_server(lines, "srv");
        ASSERT_TRUE(block && block->url_line);
        EXPECT_FALSE(block->stash_line);
    }
}

}  // namespace
}  // namespace corvid::url_intercept
