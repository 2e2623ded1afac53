#pragma once

// The stdio intercept of Claude Desktop: one server's entry in Claude
// Desktop's configuration is rewritten so that Claude Desktop starts
// `corvid-sidecar stdio …`, which runs the server's own command, relays its
// standard input and output and reports the traffic to the serve sidecar.
// The values the patch replaced stay in the entry (`__corvid_cmd`,
// `__corvid_args`, `__corvid_env`), and the file as it was before the first
// patch stays beside it as claude_desktop_config.json.corvid-bak.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/client_config.h"
#include "common/result.h"
#include "mcp_client/one_shot.h"
#include "registry/ipc.h"

namespace corvid::intercept {

namespace fs = std::filesystem;

using client_config::args_stash_key;
using client_config::command_stash_key;
using client_config::env_stash_key;
using client_config::mode_stash_key;

// The backup beside a configuration: its extension replaced by
// "json.corvid-bak".
fs::path claude_desktop_backup_path(const fs::path& config);

// The sidecar's own path from `corvid-sidecar get-sidecar-path`, or the
// reason it could not be had (the start's failure, "parse: {}", "sidecar
// returned no path").
Result<std::string> resolve_sidecar_path(std::chrono::milliseconds time_limit = mcp_client::one_shot_time_limit);

struct StdioProxyOptions {
    std::string server_name;
    std::string original_cmd;
    std::optional<std::uint16_t> ws_port;
    std::optional<std::string> db_path;
    std::optional<std::string> relay_url;
    std::optional<std::string> relay_api_key;

    // The key the proxy relays with: only together with a relay URL.
    std::optional<std::string> relay_key() const { return relay_url ? relay_api_key : std::nullopt; }
};

// What Claude Desktop is to start the proxy with. `args`: `stdio --cmd
// <originalCmd> --ws-inject <port|8765> --server-name=<name>
// --client=claude_desktop [--db P] [--relay-url U]`. A process's arguments
// are readable by every local user, so credentials stay out of them: U is
// the relay URL without its user information and query, and `env` carries
// the whole URL (CRVD_RELAY_URL, only when it has either) and the relay key
// (CRVD_RELAY_API_KEY, only together with a URL).
struct StdioProxyCommand {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
};
StdioProxyCommand stdio_proxy_command(const StdioProxyOptions& options);

// The line the user may paste by hand: the environment as NAME=value
// assignments (a value with characters a shell would read between single
// quotes), the sidecar path in double quotes, then the arguments joined by
// spaces, unquoted.
std::string proxy_command_line(std::string_view sidecar_path, const StdioProxyOptions& options);

// Command `intercept_start`: an InterceptResult {ok, message, config_path,
// sidecar_path, proxy_cmd}, or the error text of a configuration that
// cannot be read, checked or written (nothing is written then).
Result<IpcJson> intercept_start(const StdioProxyOptions& options,
                                std::chrono::milliseconds time_limit = mcp_client::one_shot_time_limit);

// Command `intercept_stop`: puts the configuration back (see below) and
// deletes the backup.
Result<IpcJson> intercept_stop(const std::string& server_name);

// Puts back what the patches changed, under the file's lock: every entry
// of "mcpServers" that carries a stash gets its `command`, `args` and
// `env` back from it (removed where the stash is null) and loses the stash
// keys, so edits made since the patch stay. Only when the file is missing,
// unreadable or carries no stash is the backup copied over it whole. The
// backup is deleted after a put-back that landed, and kept otherwise. The
// error is the system's text.
Result<void> put_back_claude_desktop_config(const fs::path& config, const fs::path& backup);

}  // namespace corvid::intercept
