#pragma once

// The rewrite of one server's `url` in an AI client's file to a local
// proxy (with the previous address stashed under `__corvid_url`) and back,
// by the back end and by the proxy itself. JSON files are parsed and
// written back whole; YAML files are edited line by line so everything else
// in them stays as it was.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/client_config.h"
#include "common/client_files.h"
#include "common/result.h"

namespace corvid::url_intercept {

namespace fs = std::filesystem;

bool is_yaml_config(const fs::path& path);

// Both return the empty text on success, else the message for the user.
std::string patch_client_config(const fs::path& path, std::string_view client_id, std::string_view server_name,
                                std::string_view proxy_url);
std::string revert_http_intercept(const fs::path& path, std::string_view client_id, std::string_view server_name);

// What put_back_own_entry found.
enum class PutBack {
    put_back,     // the stashed address is the entry's url again
    not_stashed,  // the entry holds no stash of ours (put back already, or gone)
    not_ours,     // the entry's url names another address than our port: left alone
};

// The server's entry put back from its stash, only while its url still
// names 127.0.0.1:`port` (the proxy's own): the proxy's own put-back when it
// ends with no window of ours to do it, and the give-up's. Under the same
// lock, and with the same care for the client's own writes, as the rewrites
// above. The error is the message for the user.
Result<PutBack> put_back_own_entry(const fs::path& path, std::string_view client_id, std::string_view server_name,
                                   std::uint16_t port);

// Whether `url` is an address of 127.0.0.1:`port` (with a path or not).
bool names_local_port(std::string_view url, std::uint16_t port);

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

}  // namespace corvid::url_intercept
