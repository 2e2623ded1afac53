#pragma once

// Where each AI client keeps its MCP configuration and where its servers
// sit in the file: the one table both programs read, so that the scan
// reports the very file (and label) the back end patches later.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace corvid::client_config {

namespace fs = std::filesystem;

// What our intercepts keep in a server's entry: the HTTP intercept's
// previous `url`, and the stdio intercept's previous `command`, `args` and
// `env`.
inline constexpr std::string_view url_stash_key = "__corvid_url";
inline constexpr std::string_view command_stash_key = "__corvid_cmd";
inline constexpr std::string_view args_stash_key = "__corvid_args";
inline constexpr std::string_view env_stash_key = "__corvid_env";
// The stdio intercept makes the file private while an entry carries relay
// credentials; the file's own mode ("0644") waits under this key in each
// such entry for the put-back.
inline constexpr std::string_view mode_stash_key = "__corvid_mode";

// The list of recorded HTTP intercepts, in the application data folder.
inline constexpr std::string_view http_intercepts_file_name = "http-intercepts.json";

// The clients' files are a few kilobytes; one beyond this is refused before
// it is read whole, so that a huge file cannot fill our memory.
inline constexpr std::uintmax_t max_config_file_bytes = std::uintmax_t{16} << 20;

// "Config file is too large ({} bytes)".
std::string config_too_large_text(std::uintmax_t size);

// Anything but a regular file (a FIFO, a device, a socket, also through a
// symbolic link) is refused with this text before a byte is read.
inline constexpr std::string_view not_regular_file_text = "Config file is not a regular file";

// A client's or our own configuration file, byte for byte, read without
// ever waiting on the file (the open does not block); the error is the
// system's text (a folder: "Is a directory …"), not_regular_file_text, or
// config_too_large_text for a file over max_config_file_bytes.
Result<std::string> read_config_file(const fs::path& path);

// read_config_file, and the bytes must be UTF-8 ("stream did not contain
// valid UTF-8").
Result<std::string> read_config_text(const fs::path& path);

std::string client_label_for(std::string_view client_id);

// The given path when something exists there, else the client's default
// file when that exists, else none.
std::optional<fs::path> resolve_client_config(std::string_view client_id,
                                              const std::optional<std::string>& config_path);

// Claude Desktop's configuration file (it need not exist); none when the
// roaming application-data folder is unknown.
std::optional<fs::path> claude_desktop_config_path();

// The object holding the client's servers by name ("mcpServers", VS Code's
// "mcp"."servers", a workspace's "servers"), or null.
const nlohmann::json* find_servers_object(const nlohmann::json& document, std::string_view client_id);

// The server's entry in a parsed client configuration, or null.
nlohmann::json* find_server_entry(nlohmann::json& document, std::string_view client_id, std::string_view server_name);

}  // namespace corvid::client_config
