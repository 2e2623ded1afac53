/*
 * Tests the settings module two ways. A table of texts drives parse_settings_text and
 * read_settings_value side by side, showing where the file's lenient reading and the argument's
 * strict reading agree and where they differ. The fixture tests redirect the home, data and config
 * variables into one temporary folder, so config.json, the sealing key and the autostart entry all
 * land there; they then check loads, saves, damaged files, sealing and autostart. Outcomes are
 * compared as the compact JSON of settings_to_json, or as "error: " followed by the message.
 */
#include "commands/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "common/env.h"
#include "common/paths.h"
#include "common/testing/special_files.h"
#include "common/testing/test_support.h"
#include "platform/autostart.h"
#include "platform/data_protection.h"

namespace corvid::commands {
namespace {

namespace fs = std::filesystem;
using corvid::testing::read_file;
using corvid::testing::write_file;

// The exact bytes settings_file_bytes gives for the defaults: two-space indent, keys in
// declaration order, no final newline, and 8765 as the default ws_port.
constexpr const char* default_file =
    "{\n"
    "  \"ws_port\": 8765,\n"
    "  \"db_path\": null,\n"
    "  \"theme\": \"dark\",\n"
    "  \"auto_replay\": false,\n"
    "  \"scan_folders\": [],\n"
    "  \"manual_servers\": [],\n"
    "  \"server_api_keys\": {},\n"
    "  \"aggregator_url\": null,\n"
    "  \"aggregator_api_key\": null,\n"
    "  \"start_with_os\": false,\n"
    "  \"minimize_to_tray\": false,\n"
    "  \"close_to_tray\": false\n"
    "}";

// The defaults with some fields replaced, as the compact JSON a reader gives.
std::string defaults_with(const char* patch) {
    // Patch keys overwrite values in place, so key order stays that of settings_to_json; a patch
    // of {"theme":"light"} changes only theme.
    auto record = settings_to_json(default_settings());
    const auto changes = nlohmann::ordered_json::parse(patch);
    for (const auto& [key, value] : changes.items()) record[key] = value;
    return record.dump();
}

// Folds success and failure into one string, so a single EXPECT_EQ covers both kinds of outcome.
std::string outcome(const Result<Settings>& r) { return r ? settings_to_json(*r).dump() : "error: " + r.error(); }

struct ReadCase {
    const char* name;
    const char* text;
    // Expected outcome of parse_settings_text for this text.
    std::string from_file;
    // From the set_settings argument; nullptr when the text is no JSON value
    // or has duplicate keys (the argument arrives parsed, one value per key).
    const char* from_argument;
    // Gives failure messages the case's name instead of a dump of the struct.
    friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
};

std::string error(const char* message) { return std::string("error: ") + message; }

// Columns count the characters read on the line, starting at 1: in trailing_text the object ends
// at column 51, a space follows, and x is reported at 53; empty text ends at column 0. Whitespace
// alone, a leading byte order mark, trailing text and trailing commas are errors; missing fields
// pass from a file but not from an argument; theme accepts a string or a single-key map with a
// null value; ws_port must be an integer from 0 to 65535; a key repeated inside server_api_keys
// keeps its last value.
const ReadCase read_cases[] = {
    {"empty", "", error("EOF while parsing a value at line 1 column 0"), nullptr},
    {"blank", " \n ", error("EOF while parsing a value at line 2 column 1"), nullptr},
    {"not_json", "hello", error("expected value at line 1 column 1"), nullptr},
    {"byte_order_mark", "\xEF\xBB\xBF{\"ws_port\":8765,\"theme\":\"dark\",\"auto_replay\":false}",
     error("expected value at line 1 column 1"), nullptr},
    {"trailing_text", R"({"ws_port":8765,"theme":"dark","auto_replay":false} x)",
     error("trailing characters at line 1 column 53"), nullptr},
    {"trailing_comma", R"({"ws_port":8765,"theme":"dark","auto_replay":false,})",
     error("trailing comma at line 1 column 52"), nullptr},
    {"minimal", R"({"ws_port":8765,"theme":"dark","auto_replay":false})", defaults_with("{}"), ""},
    // A file written by hand may leave fields out; the page's record may not.
    {"missing_ws_port", R"({"theme":"light"})", defaults_with(R"({"theme":"light"})"),
     "error: missing field `ws_port`"},
    {"missing_theme_and_auto_replay", "{\n  \"ws_port\": 31010\n}", defaults_with(R"({"ws_port":31010})"),
     "error: missing field `theme`"},
    {"empty_record", "{}", defaults_with("{}"), "error: missing field `ws_port`"},
    {"duplicate_field", R"({"ws_port":8765,"ws_port":8765,"theme":"dark","auto_replay":false})",
     error("duplicate field `ws_port` at line 1 column 25"), nullptr},
    {"unknown_keys_skipped", R"({"extra":{"deep":[1,2.5,null]},"ws_port":1,"theme":"system","auto_replay":true})",
     defaults_with(R"({"ws_port":1,"theme":"system","auto_replay":true})"), ""},
    {"unknown_key_malformed", R"({"extra":[1,,2],"ws_port":1,"theme":"dark","auto_replay":true})",
     error("expected value at line 1 column 13"), nullptr},
    {"theme_wrong_case", R"({"ws_port":8765,"theme":"Light","auto_replay":false})",
     error("unknown variant `Light`, expected one of `dark`, `light`, `system` at line 1 column 31"), ""},
    {"theme_object", R"({"ws_port":8765,"theme":{"light":null},"auto_replay":false})",
     defaults_with(R"({"theme":"light"})"), ""},
    {"theme_object_value", R"({"ws_port":8765,"theme":{"light":5},"auto_replay":false})",
     error("invalid type: integer `5`, expected unit at line 1 column 34"), ""},
    {"theme_object_unknown", R"({"ws_port":8765,"theme":{"Dark":null},"auto_replay":false})",
     error("unknown variant `Dark`, expected one of `dark`, `light`, `system` at line 1 column 31"), ""},
    {"theme_empty_object", R"({"ws_port":8765,"theme":{},"auto_replay":false})",
     error("expected value at line 1 column 26"), "error: invalid value: map, expected map with a single key"},
    {"theme_two_keys", R"({"ws_port":8765,"theme":{"light":null,"dark":null},"auto_replay":false})",
     error("expected value at line 1 column 37"), "error: invalid value: map, expected map with a single key"},
    {"theme_number", R"({"ws_port":8765,"theme":1,"auto_replay":false})", error("expected value at line 1 column 25"),
     "error: invalid type: integer `1`, expected string or map"},
    {"theme_bool", R"({"ws_port":8765,"theme":true,"auto_replay":false})", error("expected value at line 1 column 25"),
     "error: invalid type: boolean `true`, expected string or map"},
    {"theme_null", R"({"ws_port":8765,"theme":null,"auto_replay":false})", error("expected value at line 1 column 25"),
     "error: invalid type: null, expected string or map"},
    {"theme_array", R"({"ws_port":8765,"theme":["dark"],"auto_replay":false})",
     error("expected value at line 1 column 25"), "error: invalid type: sequence, expected string or map"},
    {"db_path_null", R"({"ws_port":8765,"db_path":null,"theme":"dark","auto_replay":false})", defaults_with("{}"), ""},
    {"db_path_empty", R"({"ws_port":8765,"db_path":"","theme":"dark","auto_replay":false})",
     defaults_with(R"({"db_path":""})"), ""},
    {"scan_folders_null", R"({"ws_port":8765,"theme":"dark","auto_replay":false,"scan_folders":null})",
     error("invalid type: null, expected a sequence at line 1 column 70"), ""},
    {"scan_folders_element", R"({"ws_port":8765,"theme":"dark","auto_replay":false,"scan_folders":["a",2]})",
     error("invalid type: integer `2`, expected a string at line 1 column 72"), ""},
    {"ws_port_text", R"({"ws_port":"8765","theme":"dark","auto_replay":false})",
     error("invalid type: string \"8765\", expected u16 at line 1 column 17"), ""},
    {"ws_port_max", R"({"ws_port":65535,"theme":"dark","auto_replay":false})", defaults_with(R"({"ws_port":65535})"),
     ""},
    {"ws_port_too_big", R"({"ws_port":65536,"theme":"dark","auto_replay":false})",
     error("invalid value: integer `65536`, expected u16 at line 1 column 16"), ""},
    {"ws_port_negative", R"({"ws_port":-1,"theme":"dark","auto_replay":false})",
     error("invalid value: integer `-1`, expected u16 at line 1 column 13"), ""},
    {"ws_port_fraction", R"({"ws_port":8080.5,"theme":"dark","auto_replay":false})",
     error("invalid type: floating point `8080.5`, expected u16 at line 1 column 17"), ""},
    {"ws_port_null", R"({"ws_port":null,"theme":"dark","auto_replay":false})",
     error("invalid type: null, expected u16 at line 1 column 15"), ""},
    {"auto_replay_text", R"({"ws_port":8765,"theme":"dark","auto_replay":"no"})",
     error("invalid type: string \"no\", expected a boolean at line 1 column 49"), ""},
    {"server_without_url", R"({"ws_port":8765,"theme":"dark","auto_replay":false,"manual_servers":[{"name":"a"}]})",
     error("missing field `url` at line 1 column 81"), ""},
    {"server_without_name_or_url", R"({"ws_port":8765,"theme":"dark","auto_replay":false,"manual_servers":[{}]})",
     error("missing field `name` at line 1 column 71"), ""},
    {"server_name_null",
     R"({"ws_port":8765,"theme":"dark","auto_replay":false,"manual_servers":[{"name":null,"url":"u"}]})",
     error("invalid type: null, expected a string at line 1 column 81"), ""},
    {"server_not_object", R"({"ws_port":8765,"theme":"dark","auto_replay":false,"manual_servers":[7]})",
     error("invalid type: integer `7`, expected struct ManualServer at line 1 column 70"), ""},
    {"server_without_api_key",
     R"({"ws_port":8765,"theme":"dark","auto_replay":false,"manual_servers":[{"url":"u","name":"a","x":1}]})",
     defaults_with(R"({"manual_servers":[{"name":"a","url":"u","api_key":null}]})"), ""},
    {"server_keys_last_wins",
     R"({"ws_port":8765,"theme":"dark","auto_replay":false,"server_api_keys":{"s":"1","s":"2"}})",
     defaults_with(R"({"server_api_keys":{"s":"2"}})"), ""},
    {"server_keys_not_map", R"({"ws_port":8765,"theme":"dark","auto_replay":false,"server_api_keys":[]})",
     error("invalid type: sequence, expected a map at line 1 column 69"), ""},
    {"record_as_array", R"([8765,null,"dark",false])",
     error("invalid type: sequence, expected struct Settings at line 1 column 0"), ""},
    {"record_as_number", "8765", error("invalid type: integer `8765`, expected struct Settings at line 1 column 4"),
     ""},
};

class SettingsReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SettingsReadTest, FileAndArgument) {
    const auto& c = GetParam();
    EXPECT_EQ(outcome(parse_settings_text(c.text)), c.from_file);
    // Cases whose text is not valid JSON, or that repeat a field, have a null from_argument, so
    // the parse below only ever sees valid JSON.
    if (c.from_argument) {
        std::string expected = c.from_argument;
        if (expected.empty()) {
            expected = c.from_file;
            // Errors from a parsed value have no position, so the file's expected error is cut at
            // " at line "; a success string is used as it is.
            if (auto at = expected.rfind(" at line "); at != std::string::npos && expected.starts_with("error: "))
                expected.resize(at);
        }
        EXPECT_EQ(outcome(read_settings_value(nlohmann::json::parse(c.text))), expected);
    }
}

// Names each instance by the case's name field.
INSTANTIATE_TEST_SUITE_P(Cases, SettingsReadTest, ::testing::ValuesIn(read_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A private home for each test: the settings, the key and the autostart
// entry all land under one temporary folder.
class SettingsFileTest : public ::testing::Test {
protected:
    corvid::testing::TempDir dir;
    // The lookup answers only these four variable names, pointing each under dir, and returns
    // nothing for the others.
    common::ScopedEnv env{[this](std::string_view name) -> std::optional<std::string> {
        if (name == "APPDATA") return (dir / "roaming").string();
        if (name == "XDG_DATA_HOME") return (dir / "data").string();
        if (name == "XDG_CONFIG_HOME") return (dir / "xdg-config").string();
        if (name == "HOME") return (dir / "home").string();
        return std::nullopt;
    }};

    // Where the settings folder lies under the APPDATA value in these tests.
    fs::path folder() { return dir / "roaming/dev.corvid.app"; }
    fs::path config() { return folder() / "config.json"; }
    fs::path temp() { return folder() / "config.json.tmp"; }
    // Under XDG_CONFIG_HOME; whether this file exists tells whether autostart is enabled.
    fs::path autostart_entry() { return dir / "xdg-config/autostart/Corvid.desktop"; }

    // Every field gets a value other than its default except start_with_os and close_to_tray,
    // including an empty db_path and one manual server with no key, so a round trip checks nearly
    // every field.
    static Settings full_record() {
        Settings s;
        s.ws_port = 9100;
        s.db_path = "";
        s.theme = Theme::system;
        s.auto_replay = true;
        s.scan_folders = {"/home/me/projects", "C:\\work"};
        s.manual_servers = {{"local", "http://127.0.0.1:3000/mcp", std::nullopt},
                            {"remote \"prod\"", "https://mcp.example.com", "sk-manual-secret"}};
        s.server_api_keys = {{"srv-1", "sk-server-secret"}};
        s.aggregator_url = "http://10.0.0.5:8080";
        s.aggregator_api_key = "sk-aggregator-secret";
        s.minimize_to_tray = true;
        return s;
    }

    // Permission bits only; 0 when the path cannot be stat'ed, which none of the expected modes
    // equals.
    static mode_t mode_of(const fs::path& p) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) return 0;
        return st.st_mode & 0777;
    }
};

// A load creates the 0700 folder through settings_path but never the file itself.
TEST_F(SettingsFileTest, NoFileGivesDefaultsAndWritesNothing) {
    auto loaded = load_settings_from_file();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_FALSE(loaded->from_file);
    EXPECT_EQ(loaded->settings, default_settings());
    auto reply = get_settings();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->dump(), nlohmann::ordered_json::parse(default_file).dump());
    EXPECT_TRUE(fs::is_directory(folder()));
    EXPECT_EQ(mode_of(folder()), 0700u);
    EXPECT_FALSE(fs::exists(config()));
}

// Each damaged text fails get_settings twice with the same message, settings_or_default still
// yields the defaults, and the file's bytes stay as written. The second case puts an invalid UTF-8
// byte inside a string, and its error has no position.
TEST_F(SettingsFileTest, DamagedFilesFailEveryReadButTheDefaultsStandIn) {
    struct Case {
        std::string bytes;
        std::string error;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{\"ws_port\": 8765, \"db_path\": \"\xFF\"}", "stream did not contain valid UTF-8"},
        {"{\n  \"ws_port\": \"31010\"\n}", "invalid type: string \"31010\", expected u16 at line 2 column 20"},
    };
    ASSERT_TRUE(common::create_private_dirs(folder()));
    for (const auto& c : cases) {
        write_file(config(), c.bytes);
        for (int call = 0; call < 2; ++call) {
            auto reply = get_settings();
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error(), c.error);
        }
        EXPECT_EQ(settings_or_default(load_settings()), default_settings());
        EXPECT_EQ(read_file(config()), c.bytes) << "a read never repairs the file";
    }
    // A file that cannot be read is an error, not a missing file.
    fs::remove(config());
    // A directory at the path passes stat in load_settings_from_file, so it comes back as a read
    // error, not as a missing file.
    fs::create_directory(config());
    auto loaded = load_settings_from_file();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "Is a directory (os error 21)");

    // Nor is anything but a regular file read, or waited on.
    for (const auto& c : corvid::testing::special_cases) {
        ASSERT_TRUE(corvid::testing::make_special(config(), c.kind)) << c.name;
        auto other = corvid::testing::unless_it_waits(corvid::testing::fifo_of(config(), c.kind),
                                                      [] { return load_settings_from_file(); });
        ASSERT_TRUE(other) << c.name << " was waited on";
        ASSERT_FALSE(*other) << c.name;
        EXPECT_EQ(other->error(), c.error) << c.name;
    }
}

// A file that cannot be read stays as it is until a save, which keeps it
// beside the new one as config.json.bad; a readable file is simply replaced.
TEST_F(SettingsFileTest, ASaveKeepsAnUnreadableFileAsBad) {
    // The first save finds an unparsable file and keeps it as config.json.bad; the second finds a
    // readable one, so the .bad file keeps the damaged bytes.
    const fs::path bad = folder() / "config.json.bad";
    ASSERT_TRUE(common::create_private_dirs(folder()));
    const std::string damaged = "{\"ws_port\": 31010, oops}";
    write_file(config(), damaged);
    // A failed read alone does not create the .bad file.
    ASSERT_FALSE(get_settings());
    EXPECT_FALSE(fs::exists(bad));
    Settings s;
    s.ws_port = 9200;
    ASSERT_TRUE(set_settings(s));
    EXPECT_EQ(read_file(bad), damaged);
    auto loaded = load_settings();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->ws_port, 9200);
    // The next save has a readable file to replace: config.json.bad stays as it was.
    s.ws_port = 9300;
    ASSERT_TRUE(set_settings(s));
    EXPECT_EQ(read_file(bad), damaged);
    EXPECT_EQ(load_settings()->ws_port, 9300);
}

TEST_F(SettingsFileTest, DefaultRecordIsTheDocumentedFile) {
    // A record holding only the three required keys saves as exactly the default file, and because
    // start_with_os defaults to false that save removes the autostart entry enabled just before.
    EXPECT_EQ(settings_file_bytes(default_settings()), default_file);
    // Only the three required keys: every other key is written with its
    // default, and the registration is switched off.
    ASSERT_TRUE(platform::enable_autostart());
    auto minimal = read_settings_value(nlohmann::json::parse(R"({"ws_port":8765,"theme":"dark","auto_replay":false})"));
    ASSERT_TRUE(minimal);
    ASSERT_TRUE(set_settings(*minimal));
    EXPECT_EQ(read_file(config()), default_file);
    EXPECT_FALSE(fs::exists(autostart_entry()));
}

TEST_F(SettingsFileTest, LayoutAndEscapes) {
    Settings s;
    s.db_path = std::string("a\"b\\c/d\n\t\x01\x1f\b\f\r") + "é😀";
    s.scan_folders = {"x"};
    s.manual_servers = {{"n", "u", std::nullopt}};
    const std::string bytes = settings_file_bytes(s);
    EXPECT_NE(bytes.find(R"(  "db_path": "a\"b\\c/d\n\t\u0001\u001f\b\f\ré😀",)"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("  \"scan_folders\": [\n    \"x\"\n  ],\n"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("  \"manual_servers\": [\n    {\n      \"name\": \"n\",\n      \"url\": \"u\",\n"
                         "      \"api_key\": null\n    }\n  ],\n"),
              std::string::npos)
        << bytes;
    // No raw carriage return: the one inside the string is escaped, and line breaks are plain
    // newlines.
    EXPECT_EQ(bytes.find('\r'), std::string::npos);
    // The written bytes must also read back to the same record.
    EXPECT_EQ(parse_settings_text(bytes).value(), s);
}

// Plain keys go in and come out again, yet none appears in the file; the stored values pass
// is_protected while the URL and the empty db_path are stored as given.
TEST_F(SettingsFileTest, SaveThenReadGivesTheRecordWithPlainKeys) {
    const Settings s = full_record();
    ASSERT_TRUE(set_settings(s));
    auto loaded = load_settings();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, s);
    EXPECT_EQ(get_settings()->dump(), settings_to_json(s).dump());

    const std::string file = read_file(config());
    for (const char* secret : {"sk-manual-secret", "sk-server-secret", "sk-aggregator-secret"})
        EXPECT_EQ(file.find(secret), std::string::npos) << secret;
    auto stored = nlohmann::json::parse(file);
    EXPECT_TRUE(platform::is_protected(stored["aggregator_api_key"].get<std::string>()));
    EXPECT_TRUE(platform::is_protected(stored["manual_servers"][1]["api_key"].get<std::string>()));
    EXPECT_TRUE(stored["manual_servers"][0]["api_key"].is_null());
    EXPECT_TRUE(platform::is_protected(stored["server_api_keys"]["srv-1"].get<std::string>()));
    EXPECT_EQ(stored["aggregator_url"], "http://10.0.0.5:8080") << "only the keys are protected";
    EXPECT_EQ(stored["db_path"], "") << "an empty text stays an empty text";
    EXPECT_EQ(mode_of(config()), 0600u);
    EXPECT_EQ(mode_of(folder()), 0700u);
}

TEST_F(SettingsFileTest, TwoSavesGiveTheSameBytesApartFromProtectedTexts) {
    Settings s = full_record();
    s.server_api_keys = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
    // Sealed texts change on every save, so they become <protected>; the server_api_keys object is
    // then dumped again by nlohmann::json, which sorts object keys, because the unordered map may
    // write its entries in another order.
    auto normalised = [&] {
        std::string text = read_file(config());
        text = std::regex_replace(text, std::regex(std::string(platform::protected_prefix) + "[A-Za-z0-9+/=]+"),
                                  "<protected>");
        // Entries of the map may stand in any order.
        std::smatch m;
        // Runs after the replacement, so the values read <protected> and hold no closing brace for
        // [^}]* to stop at early.
        std::regex entries(R"("server_api_keys": \{[^}]*\})");
        if (std::regex_search(text, m, entries)) {
            auto map = nlohmann::json::parse(m.str().substr(m.str().find('{')));
            text.replace(static_cast<std::size_t>(m.position()), static_cast<std::size_t>(m.length()), map.dump());
        }
        return text;
    };
    ASSERT_TRUE(set_settings(s));
    const std::string first_raw = read_file(config());
    const std::string first = normalised();
    ASSERT_TRUE(set_settings(s));
    EXPECT_NE(read_file(config()), first_raw) << "each save seals the keys afresh";
    EXPECT_EQ(normalised(), first);
}

// A file of an older shape: plain keys, an unknown key and 0644/0755 modes. The plain values pass
// through unprotect_api_keys as they are; the next save seals them, drops the unknown key and
// tightens the modes to 0600 and 0700.
TEST_F(SettingsFileTest, PlainKeysFromAnOlderFileAreProtectedAtTheNextSave) {
    ASSERT_TRUE(common::create_private_dirs(folder()));
    fs::permissions(folder(), fs::perms(0755));
    write_file(config(), R"({"ws_port":8765,"theme":"dark","auto_replay":false,"old_key":1,
        "aggregator_api_key":"plain-agg","server_api_keys":{"s":"plain-srv"},
        "manual_servers":[{"name":"n","url":"u","api_key":"plain-man"}]})");
    fs::permissions(config(), fs::perms(0644));
    auto loaded = load_settings();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->aggregator_api_key, "plain-agg");
    EXPECT_EQ(loaded->server_api_keys.at("s"), "plain-srv");
    EXPECT_EQ(loaded->manual_servers.at(0).api_key, "plain-man");

    ASSERT_TRUE(set_settings(*loaded));
    const std::string file = read_file(config());
    for (const char* secret : {"plain-agg", "plain-srv", "plain-man", "old_key"})
        EXPECT_EQ(file.find(secret), std::string::npos) << secret;
    EXPECT_EQ(load_settings().value(), *loaded);
    EXPECT_EQ(mode_of(config()), 0600u);
    EXPECT_EQ(mode_of(folder()), 0700u);
}

TEST_F(SettingsFileTest, KeysThatCannotBeOpenedReadAsAbsent) {
    ASSERT_TRUE(set_settings(full_record()));
    // With the key file under XDG_DATA_HOME removed, none of the sealed values can be opened.
    fs::remove(dir / "data/dev.corvid.app/keys/settings.key");
    auto loaded = load_settings();
    ASSERT_TRUE(loaded) << loaded.error();
    Settings expected = full_record();
    expected.aggregator_api_key.reset();
    expected.manual_servers[1].api_key.reset();
    // Optional keys become empty and the map loses all its entries; every other field loads as
    // saved.
    expected.server_api_keys.clear();
    EXPECT_EQ(*loaded, expected) << "the rest of the record still loads";
}

TEST_F(SettingsFileTest, AKeyThatCannotBeProtectedStopsTheSave) {
    // The first save leaves a known file to compare against after the failed one.
    ASSERT_TRUE(set_settings(default_settings()));
    // The key's folder cannot be made: a file stands in its place.
    fs::remove_all(dir / "data/dev.corvid.app");
    fs::create_directories(dir / "data/dev.corvid.app");
    write_file(dir / "data/dev.corvid.app/keys", "not a folder");
    // Enabled so the test can show that the failed save leaves the registration alone.
    ASSERT_TRUE(platform::enable_autostart());

    Settings s = default_settings();
    s.aggregator_api_key = "sk-aggregator-secret";
    auto saved = set_settings(s);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("could not protect API key: ")) << saved.error();
    // The old file stays byte for byte and no temporary file is left behind.
    EXPECT_EQ(read_file(config()), default_file);
    EXPECT_FALSE(fs::exists(temp()));
    EXPECT_TRUE(fs::exists(autostart_entry())) << "the registration is untouched";
}

// The registration is applied again on every save even when the setting has not changed, so an
// entry removed from outside comes back.
TEST_F(SettingsFileTest, StartWithOsFollowsEverySave) {
    Settings s = default_settings();
    s.start_with_os = true;
    ASSERT_TRUE(set_settings(s));
    EXPECT_TRUE(fs::exists(autostart_entry()));
    fs::remove(autostart_entry());  // removed behind our back
    ASSERT_TRUE(set_settings(s));
    EXPECT_TRUE(fs::exists(autostart_entry())) << "enabled on every save";
    s.start_with_os = false;
    ASSERT_TRUE(set_settings(s));
    EXPECT_FALSE(fs::exists(autostart_entry()));
    EXPECT_EQ(default_settings(), Settings{}) << "the built-in value never changes";
}

// set_settings removes config.json.tmp before writing, so none of the leftover text can end up in
// the new file.
TEST_F(SettingsFileTest, StaleTemporaryFileIsReplaced) {
    ASSERT_TRUE(common::create_private_dirs(folder()));
    write_file(temp(), "left by an interrupted save");
    ASSERT_TRUE(set_settings(full_record()));
    EXPECT_FALSE(fs::exists(temp()));
    EXPECT_EQ(load_settings().value(), full_record());
}

TEST_F(SettingsFileTest, FailedRenameLeavesEverythingAsItWas) {
    // Making config.json a folder makes the final rename fail; keep_unreadable leaves anything but
    // a regular file alone, so the save gets as far as the write.
    ASSERT_TRUE(common::create_private_dirs(config()));
    write_file(config() / "keep", "x");
    write_file(temp(), "stale");
    ASSERT_TRUE(platform::enable_autostart());
    const std::string entry = read_file(autostart_entry());

    Settings s = default_settings();  // start_with_os false would disable it
    auto saved = set_settings(s);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Is a directory (os error 21)");
    EXPECT_EQ(read_file(config() / "keep"), "x");
    // Since the write fails, the autostart step is never reached and the entry enabled above stays
    // as it was.
    EXPECT_FALSE(fs::exists(temp())) << "the stale temporary file went first";
    EXPECT_EQ(read_file(autostart_entry()), entry);
}

TEST_F(SettingsFileTest, UnknownPathFailsBeforeAnythingIsWritten) {
    // With every variable unset there is no folder to resolve, so both commands fail with the same
    // text before anything is written.
    common::ScopedEnv none([](std::string_view) -> std::optional<std::string> { return std::nullopt; });
    EXPECT_EQ(get_settings().error(), "unknown path");
    EXPECT_EQ(set_settings(default_settings()).error(), "unknown path");
    EXPECT_EQ(settings_or_default(load_settings()), default_settings());
}

}  // namespace
}  // namespace corvid::commands
