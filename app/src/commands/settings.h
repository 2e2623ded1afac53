#pragma once

// The user's preferences: the Settings record, its file config.json in the
// configuration folder, and the bodies of the get_settings and set_settings
// commands.
//
// There is no cache: every reader calls load_settings, which reads the file
// afresh. In the file every API key is stored protected; every reader gets
// the plain keys.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/result.h"
#include "common/sidecar_protocol.h"
#include "registry/command_registry.h"

namespace corvid::commands {

enum class Theme { dark, light, system };

struct ManualServer {
    std::string name;
    std::string url;
    std::optional<std::string> api_key;

    bool operator==(const ManualServer&) const = default;
};

struct Settings {
    std::uint16_t ws_port = sidecar_protocol::default_ws_port;
    std::optional<std::string> db_path;
    Theme theme = Theme::dark;
    bool auto_replay = false;
    std::vector<std::string> scan_folders;
    std::vector<ManualServer> manual_servers;
    std::unordered_map<std::string, std::string> server_api_keys;
    std::optional<std::string> aggregator_url;
    std::optional<std::string> aggregator_api_key;
    bool start_with_os = false;
    bool minimize_to_tray = false;
    bool close_to_tray = false;

    bool operator==(const Settings&) const = default;
};

Settings default_settings();

// <roaming app data>/<identifier>/config.json; the folder is created (0700)
// when missing. "unknown path" or the OS error text.
Result<std::filesystem::path> settings_path();

// Reads a record by the settings rules from either source: the file's text
// or the set_settings argument. Values are taken as they stand (no key is
// unprotected here). The argument must hold ws_port, theme and auto_replay.
Settings read_settings(json::Reader& reader);
// The file's text: errors end with " at line {} column {}". A file written
// by hand may leave out any field: it has its default.
Result<Settings> parse_settings_text(std::string_view text);
// The set_settings argument: errors carry no position.
Result<Settings> read_settings_value(const nlohmann::json& value);

// The record as JSON, keys in declaration order, API keys as they stand in
// the record.
nlohmann::ordered_json settings_to_json(const Settings& settings);
// The file's exact bytes for a record: two-space layout, no final newline.
std::string settings_file_bytes(const Settings& settings);

// The record with every API key protected ("could not protect API key: {}").
Result<Settings> protect_api_keys(Settings settings);
// The record with every API key opened; a key that cannot be opened is
// dropped (the rest of the record stands).
Settings unprotect_api_keys(Settings settings);

struct LoadedSettings {
    Settings settings;
    // False when there is no config.json yet and these are the defaults.
    bool from_file = false;
};

// The settings as the file holds them, keys opened. A missing file gives
// the defaults (from_file false) and writes nothing; an unreadable or
// damaged file gives its error text.
Result<LoadedSettings> load_settings_from_file();
Result<Settings> load_settings();
// The loaded record, or the defaults in place of any error, silently.
Settings settings_or_default(const Result<Settings>& loaded);

// get_settings: the record as JSON with plain keys, or the load error.
Result<nlohmann::ordered_json> get_settings();
// set_settings, once the argument has been read: saves the record (keys
// protected) through config.json.tmp and a rename, then switches the
// start-with-OS registration to match start_with_os (its outcome ignored).
// A config.json that cannot be read is kept as config.json.bad first (the
// save is refused when it cannot be).
Result<void> set_settings(const Settings& settings);

// As a command argument.
inline Settings read_arg(json::Reader& r, std::type_identity<Settings>) { return read_settings(r); }

// Told of each record set_settings has saved, on the thread the row runs on
// (the event loop): it must not block.
using SettingsSaved = std::function<void(const Settings&)>;

// Rows get_settings and set_settings {settings}; `saved`, when set, is told
// of every successful save.
void register_settings(registry::CommandRegistry& registry, SettingsSaved saved = {});

}  // namespace corvid::commands
