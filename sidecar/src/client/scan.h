#pragma once

// scan: the MCP servers configured in the AI clients' files (where the back
// end looks for them, so that each `config_path` is the file an intercept
// patches), in project folders, and those answering over HTTP on this
// machine. No value of a server's `env`, headers or keys is reported.

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvid::sidecar {

struct ScanOptions {
    bool http = true;                  // false with --no-http
    std::vector<std::string> folders;  // --folders
    unsigned short ws_port = 0;        // --ws-port, else 8765: never probed
    std::vector<unsigned short> probe_ports;
    std::chrono::milliseconds probe_limit{2000};  // all probes together
};

// The ports probed for HTTP MCP servers: the fixed list of the README, or
// the comma-separated CRVD_SCAN_PORTS (tests).
std::vector<unsigned short> probe_port_list();

// `list` without the serve port and the intercept proxies' ports, each once.
std::vector<unsigned short> ports_to_probe(const std::vector<unsigned short>& list, unsigned short ws_port,
                                           const std::set<unsigned short>& intercept_ports);

// The `proxy_port`s recorded in http-intercepts.json (none when it is
// missing or unreadable).
std::set<unsigned short> recorded_intercept_ports(const std::filesystem::path& file);

// One server's record from its entry: {id, name, type, url, cmd, source,
// source_label, config_path, is_intercepted, original_url, has_env_secrets,
// env_keys}.
nlohmann::json scanned_server(const std::string& source, const std::optional<std::string>& config_path,
                              const std::string& name, const nlohmann::json& entry);

// The records of every server in one client file (none when the file is
// missing; a file that is not strict JSON is skipped with a line on stderr).
std::vector<nlohmann::json> scan_client_file(const std::string& source, const std::filesystem::path& file);

// {"ok","config_servers","folder_servers","http_servers","total","scan_ms","error"}
nlohmann::json mcp_scan(const ScanOptions& options);

}  // namespace corvid::sidecar
