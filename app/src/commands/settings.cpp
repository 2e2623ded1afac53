/*
 * Reads, writes and stores the user's settings record as JSON. Every read goes through
 * read_record, which lets a hand-written file leave any field out but requires ws_port, theme and
 * auto_replay from a command argument. Every write goes through settings_to_json, whose fixed key
 * order makes the file's bytes repeatable. On disk each API key is sealed by protect_api_keys
 * before the atomic write and opened by unprotect_api_keys after a load, so callers only ever hold
 * plain keys. set_settings first keeps an unreadable config.json as config.json.bad, then writes,
 * then aligns autostart with start_with_os.
 */
#include "commands/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "common/atomic_write.h"
#include "common/client_config.h"
#include "common/paths.h"
#include "platform/autostart.h"
#include "platform/data_protection.h"

namespace corvid::commands {
namespace {

namespace fs = std::filesystem;

// Indexed by the Theme enum's value: reading turns the matched index into a Theme and writing
// indexes by the Theme, so this order must stay dark, light, system as in the enum.
constexpr std::array<std::string_view, 3> theme_names = {"dark", "light", "system"};

// Keys other than name, url and api_key are skipped; name and url must be present, while api_key
// may be absent or null and then stays empty.
ManualServer read_manual_server(json::Reader& r) {
    ManualServer server;
    json::FieldSet fields;
    r.read_struct(
        "struct ManualServer",
        [&](const std::string& key) {
            if (key == "name") {
                fields.take(key);
                server.name = json::read_string(r);
            } else if (key == "url") {
                fields.take(key);
                server.url = json::read_string(r);
            } else if (key == "api_key") {
                fields.take(key);
                server.api_key = json::read_optional_string(r);
            } else {
                r.skip();
            }
        },
        [&] {
            fields.require({"name", "url"});
        });
    return server;
}

// Adds the prefix that callers and tests look for to a protection failure; on success the sealed
// text is passed on as it is.
Result<std::string> protect_one(const std::string& plain) {
    auto sealed = platform::protect_secret(plain);
    if (!sealed) return make_error("could not protect API key: " + sealed.error());
    return sealed;
}

}  // namespace

Settings default_settings() { return Settings{}; }

// The folder is created with private permissions before the path is returned, so even a read
// leaves it in place; a data location that cannot be found gives its error unchanged.
Result<fs::path> settings_path() {
    auto dir = common::app_data_dir();
    if (!dir) return make_error(dir.error());
    if (auto made = common::create_private_dirs(*dir); !made) return make_error(made.error());
    return *dir / "config.json";
}

namespace {

// `whole`: ws_port, theme and auto_replay must be there (the page's record);
// a file written by hand may leave any field out, which then has its default.
Settings read_record(json::Reader& r, bool whole) {
    // Starts from the built-in defaults, so any field the text leaves out keeps its default value.
    Settings s;
    json::FieldSet fields;
    r.read_struct(
        "struct Settings",
        [&](const std::string& key) {
            if (key == "ws_port") {
                fields.take(key);
                s.ws_port = json::read_u16(r);
            } else if (key == "db_path") {
                fields.take(key);
                s.db_path = json::read_optional_string(r);
            } else if (key == "theme") {
                fields.take(key);
                // The matched variant's index becomes the enum value: "system" is index 2 and
                // gives Theme::system.
                s.theme = static_cast<Theme>(r.read_unit_variant(theme_names));
            } else if (key == "auto_replay") {
                fields.take(key);
                s.auto_replay = r.read_bool();
            } else if (key == "scan_folders") {
                fields.take(key);
                s.scan_folders = json::read_string_list(r);
            } else if (key == "manual_servers") {
                fields.take(key);
                // Cleared before filling so the list holds only what the text gives.
                s.manual_servers.clear();
                r.read_seq("a sequence", [&] { s.manual_servers.push_back(read_manual_server(r)); });
            } else if (key == "server_api_keys") {
                fields.take(key);
                s.server_api_keys.clear();
                // A key repeated inside the map keeps its last value.
                r.read_map("a map", [&](const std::string& id) { s.server_api_keys[id] = json::read_string(r); });
            } else if (key == "aggregator_url") {
                fields.take(key);
                s.aggregator_url = json::read_optional_string(r);
            } else if (key == "aggregator_api_key") {
                fields.take(key);
                s.aggregator_api_key = json::read_optional_string(r);
            } else if (key == "start_with_os") {
                fields.take(key);
                s.start_with_os = r.read_bool();
            } else if (key == "minimize_to_tray") {
                fields.take(key);
                s.minimize_to_tray = r.read_bool();
            } else if (key == "close_to_tray") {
                fields.take(key);
                s.close_to_tray = r.read_bool();
            } else {
                r.skip();
            }
        },
        [&] {
            // Runs after the whole object has been read, so the check sees every key that appeared
            // in any order.
            if (whole) fields.require({"ws_port", "theme", "auto_replay"});
        });
    return s;
}

}  // namespace

Settings read_settings(json::Reader& r) { return read_record(r, true); }

Result<Settings> parse_settings_text(std::string_view text) {
    // false: a file may leave any field out.
    return json::read_text<Settings>(text, [](json::Reader& r) { return read_record(r, false); });
}

Result<Settings> read_settings_value(const nlohmann::json& value) {
    // Goes through read_settings, so the argument must carry ws_port, theme and auto_replay;
    // errors from a parsed value carry no position.
    return json::read_value<Settings>(value, [](json::Reader& r) { return read_settings(r); });
}

nlohmann::ordered_json settings_to_json(const Settings& s) {
    // An empty optional becomes null while an empty string stays "", so the two survive a save and
    // load as distinct values.
    auto optional = [](const std::optional<std::string>& v) -> nlohmann::ordered_json {
        if (v) return *v;
        return nullptr;
    };
    nlohmann::ordered_json servers = nlohmann::ordered_json::array();
    for (const auto& m : s.manual_servers) {
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["name"] = m.name;
        entry["url"] = m.url;
        entry["api_key"] = optional(m.api_key);
        servers.push_back(std::move(entry));
    }
    nlohmann::ordered_json keys = nlohmann::ordered_json::object();
    // server_api_keys is an unordered_map, so the order of these entries can differ from one save
    // to the next.
    for (const auto& [id, key] : s.server_api_keys) keys[id] = key;

    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["ws_port"] = s.ws_port;
    out["db_path"] = optional(s.db_path);
    // Valid only while theme is one of the three enum values, 0 to 2.
    out["theme"] = std::string(theme_names[static_cast<std::size_t>(s.theme)]);
    out["auto_replay"] = s.auto_replay;
    out["scan_folders"] = s.scan_folders;
    out["manual_servers"] = std::move(servers);
    out["server_api_keys"] = std::move(keys);
    out["aggregator_url"] = optional(s.aggregator_url);
    out["aggregator_api_key"] = optional(s.aggregator_api_key);
    out["start_with_os"] = s.start_with_os;
    out["minimize_to_tray"] = s.minimize_to_tray;
    out["close_to_tray"] = s.close_to_tray;
    return out;
}

std::string settings_file_bytes(const Settings& settings) {
    // Two-space indent with no final newline; invalid UTF-8 inside a string is replaced instead of
    // throwing, and ensure_ascii false keeps non-ASCII characters as raw UTF-8.
    return settings_to_json(settings).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Works on its own copy of the record; the first key that cannot be sealed ends the call with that
// error, so set_settings writes nothing and the caller's record is untouched.
Result<Settings> protect_api_keys(Settings s) {
    if (s.aggregator_api_key) {
        auto sealed = protect_one(*s.aggregator_api_key);
        if (!sealed) return make_error(sealed.error());
        s.aggregator_api_key = *sealed;
    }
    for (auto& m : s.manual_servers) {
        if (!m.api_key) continue;
        auto sealed = protect_one(*m.api_key);
        if (!sealed) return make_error(sealed.error());
        m.api_key = *sealed;
    }
    for (auto& [id, key] : s.server_api_keys) {
        auto sealed = protect_one(key);
        if (!sealed) return make_error(sealed.error());
        key = *sealed;
    }
    return s;
}

// A key that cannot be opened is dropped: each optional key takes the empty result, and map
// entries are erased, stepping through the iterator erase returns so the loop stays valid. The
// tests show a plain key from an older file coming back unchanged.
Settings unprotect_api_keys(Settings s) {
    if (s.aggregator_api_key) s.aggregator_api_key = platform::unprotect_secret(*s.aggregator_api_key);
    for (auto& m : s.manual_servers)
        if (m.api_key) m.api_key = platform::unprotect_secret(*m.api_key);
    for (auto it = s.server_api_keys.begin(); it != s.server_api_keys.end();) {
        if (auto plain = platform::unprotect_secret(it->second)) {
            it->second = std::move(*plain);
            ++it;
        } else {
            it = s.server_api_keys.erase(it);
        }
    }
    return s;
}

Result<LoadedSettings> load_settings_from_file() {
    auto path = settings_path();
    if (!path) return make_error(path.error());
    struct stat st {};
    // A file whose metadata cannot be read counts as not there.
    if (::stat(path->c_str(), &st) != 0) return LoadedSettings{default_settings(), false};
    // Anything stat accepts goes on to be read, so a directory or special file at the path gives
    // read_config_text's error rather than the defaults.
    auto text = client_config::read_config_text(*path);
    if (!text) return make_error(text.error());
    auto parsed = parse_settings_text(*text);
    if (!parsed) return make_error(parsed.error());
    // Keys are opened only after the whole text has parsed; a parse error leaves nothing half
    // loaded.
    return LoadedSettings{unprotect_api_keys(std::move(parsed).value()), true};
}

Result<Settings> load_settings() {
    auto loaded = load_settings_from_file();
    if (!loaded) return make_error(loaded.error());
    return std::move(loaded).value().settings;
}

// Any load error, including an unknown path, gives the defaults with no trace of the error.
Settings settings_or_default(const Result<Settings>& loaded) { return loaded ? loaded.value() : default_settings(); }

Result<nlohmann::ordered_json> get_settings() {
    auto loaded = load_settings();
    if (!loaded) return make_error(loaded.error());
    return settings_to_json(*loaded);
}

namespace {

// Keeps a config.json that cannot be read as config.json.bad before a save
// replaces it: the user may want what they wrote in it. The file itself stays
// in place until the save's rename.
Result<void> keep_unreadable(const fs::path& path) {
    struct stat st {};
    // Only a file the user may have written is kept; anything else is left
    // to the save's own rename to refuse.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    auto text = client_config::read_config_text(path);
    // A file that reads and parses needs no copy: the save may simply replace it.
    if (text && parse_settings_text(*text)) return {};
    const fs::path bad = path.parent_path() / "config.json.bad";
    const fs::path bad_temp = path.parent_path() / "config.json.bad.tmp";
    ::unlink(bad_temp.c_str());
    // A hard link then a rename puts the exact bytes under config.json.bad, replacing an older
    // .bad in one step, while config.json stays for the save's rename to replace.
    if (::link(path.c_str(), bad_temp.c_str()) == 0 && ::rename(bad_temp.c_str(), bad.c_str()) == 0) return {};
    std::error_code ec;
    // When linking fails, a copy that overwrites any older .bad is tried instead.
    if (fs::copy_file(path, bad, fs::copy_options::overwrite_existing, ec)) return {};
    return make_error(
        fmt::format("config.json could not be read and could not be kept as config.json.bad ({}); "
                    "nothing was saved",
                    ec ? ec.message() : std::strerror(errno)));
}

}  // namespace

Result<void> set_settings(const Settings& settings) {
    auto path = settings_path();
    if (!path) return make_error(path.error());
    // Runs before anything is written, so a refusal leaves the folder exactly as it was.
    if (auto kept = keep_unreadable(*path); !kept) return kept;
    // The folder is ours; it holds the settings and the intercept list,
    // which are nobody else's business.
    ::chmod(path->parent_path().c_str(), 0700);

    // A temporary file left by an interrupted save goes first, whatever
    // happens next.
    const fs::path temp = path->parent_path() / "config.json.tmp";
    ::unlink(temp.c_str());

    // Sealing comes before the write: a key that cannot be protected stops the save with the old
    // file and the autostart registration untouched.
    auto sealed = protect_api_keys(settings);
    if (!sealed) return make_error(sealed.error());
    const std::string bytes = settings_file_bytes(*sealed);

    common::AtomicWriteOptions options;
    // Owner-only permissions for the file holding the sealed keys; temp_name makes the write go
    // through config.json.tmp, which was removed just above.
    options.mode = 0600;
    options.temp_name = temp.filename().string();
    // A failed write returns before the autostart registration is touched.
    if (auto written = common::atomic_write(*path, bytes, options); !written) return written;

    // On every save, whether or not the registration matches already; the
    // outcome changes nothing in the reply.
    if (settings.start_with_os)
        (void)platform::enable_autostart();
    else
        (void)platform::disable_autostart();
    return {};
}

// get_settings takes no argument and set_settings takes one named settings, read through read_arg.
// saved runs only after a successful write and receives the plain record it was given, not the
// sealed one.
void register_settings(registry::CommandRegistry& registry, SettingsSaved saved) {
    registry.add("get_settings", {}, [] { return get_settings(); });
    registry.add("set_settings", {"settings"}, [saved = std::move(saved)](const Settings& settings) {
        auto written = set_settings(settings);
        if (written && saved) saved(settings);
        return written;
    });
}

}  // namespace corvid::commands
