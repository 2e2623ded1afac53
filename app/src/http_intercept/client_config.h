#pragma once

// The AI clients' configuration files: where each client keeps its file,
// and the rewrite of one server's `url` to a local proxy (with the previous
// address stashed under `__corvid_url`) and back. JSON files are parsed and
// written back whole; YAML files are edited line by line so everything else
// in them stays as it was.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client_files/client_files.h"
#include "common/client_config.h"
#include "common/result.h"

namespace corvid::http_intercept {

namespace fs = std::filesystem;

// Where each client keeps its file, shared with the sidecar's scan.
using client_config::claude_desktop_config_path;
using client_config::client_label_for;
using client_config::find_server_entry;
using client_config::resolve_client_config;
using client_config::url_stash_key;
// One read-modify-write of a client's file at a time, shared with the stdio
// intercept; each rewrite builds on what the client last wrote.
using client_files::lock_config_file;

bool is_yaml_config(const fs::path& path);

// Both return the empty text on success, else the message for the user.
std::string patch_client_config(const fs::path& path, std::string_view client_id, std::string_view server_name,
                                std::string_view proxy_url);
std::string revert_http_intercept(const fs::path& path, std::string_view client_id, std::string_view server_name);

// Puts back the stashed address of every server in the file that no
// running intercept routes (`running` answers by server name): in a JSON
// file every server entry of "mcpServers", "mcp"."servers" and "servers";
// in a YAML file the servers named in `yaml_servers`. The servers put back,
// or the message for the user.
Result<std::vector<std::string>> revert_stale_stashes(const fs::path& path,
                                                      const std::function<bool(std::string_view)>& running,
                                                      const std::vector<std::string>& yaml_servers = {});

// ---- building blocks of the YAML rewrite ----------------------------------

namespace yaml {

struct Lines {
    std::vector<std::string> lines;  // without their line endings
    std::string ending;              // "\r\n" when the text has one anywhere, else "\n"
    bool final_newline = false;
};

Lines split(std::string_view text);
std::string join(const Lines& lines);
std::size_t indent(std::string_view line);
std::string value(std::string_view line);

struct ServerBlock {
    std::size_t server_line = 0;
    std::optional<std::size_t> url_line;
    std::optional<std::size_t> stash_line;
    // More than one line qualifies as this server's line with a `url:` in
    // its block: which one the client reads cannot be told from the lines.
    bool ambiguous = false;
};
std::optional<ServerBlock> find_server(const Lines& lines, std::string_view server_name);

}  // namespace yaml

}  // namespace corvid::http_intercept
