#pragma once

// Every sidecar process the back end starts begins with sidecar_command();
// the settings it needs come in as SidecarSettings.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.h"
#include "common/result.h"
#include "common/sidecar_protocol.h"
#include "sidecar/sidecar_state.h"

namespace corvid::supervisor {

// The part of the settings record that sidecar supervision and proxy mode
// read. The settings module fills it from config.json.
struct SidecarSettings {
    std::uint16_t ws_port = sidecar_protocol::default_ws_port;
    std::optional<std::string> db_path;
    std::optional<std::string> aggregator_url;
    std::optional<std::string> aggregator_api_key;
};

// Reads the settings afresh, falling back to the defaults on any failure.
using SettingsLoader = std::function<SidecarSettings()>;

// The names the sidecar executable runs under: its own and its build-target
// name.
inline constexpr std::string_view sidecar_image_names[] = {
    "corvid-sidecar",
    "corvid-sidecar-x86_64-unknown-linux-gnu",
};

// `corvid-sidecar` in the folder of the program's own executable (see
// executable_dir), or an error text naming the file that is missing.
Result<std::filesystem::path> sidecar_path();

// A command for `corvid-sidecar` beside the program's executable, with no
// arguments yet; the text of the failure when it is not there.
Result<common::Command> sidecar_command();

// An optional setting text, an empty text counting as absent.
std::optional<std::string> non_empty(const std::optional<std::string>& text);

// The trace database the serve sidecar is given: the db_path setting, else
// mcp-traces.db in the application data folder, else none.
std::optional<std::string> serve_db_path(const std::optional<std::string>& db_path);

// "serve", "--ws-port", P and, when a database path is known, "--db" and it.
std::vector<std::string> serve_arguments(std::uint16_t ws_port, const std::optional<std::string>& db_path);

// Adds `flag` and `url` to a sidecar command line, keeping credentials off
// it: every local user can read a process's command line. A URL with user
// information or a query (where API keys travel) goes on the line without
// them, and whole in the environment variable `env_name`, which the sidecar
// reads in its place; any other URL goes on the line as it is. Every URL
// handed to a sidecar goes through here (proxy mode, HTTP intercepts).
void add_url_flag(common::Command& command, std::string_view flag, std::string_view env_name, std::string_view url);

// The relay part of a proxy line: "--relay-url" and the aggregator URL when
// one is set, and the API key for the environment only together with it.
struct RelayOptions {
    std::vector<std::string> args;
    std::optional<std::string> api_key;
};
RelayOptions relay_options(const SidecarSettings& settings);

// The relay options added to `command`: the URL through add_url_flag
// (CRVD_RELAY_URL), the API key in CRVD_RELAY_API_KEY.
void add_relay_options(common::Command& command, const SidecarSettings& settings);

}  // namespace corvid::supervisor
