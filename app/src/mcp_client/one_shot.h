#pragma once

// One-shot sidecar runs: the sidecar started once with a verb, waited for,
// and its standard output read as the verb's record.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "mcp_client/sidecar_records.h"
#include "registry/command_registry.h"
#include "registry/ipc.h"

namespace corvid::mcp_client {

// A run still going after this is killed with its process group and answers
// `ok` false with the time-limit message: a verb that never ends must not
// keep its command (and the page) waiting for ever.
inline constexpr std::chrono::milliseconds one_shot_time_limit{120000};

// The two texts a verb's record carries when the output is of no use.
struct OneShotMessages {
    // Filled with the first `stderr_cut` characters of standard error.
    std::string_view empty_output;
    std::size_t stderr_cut;
    // Filled with the reader's text and the first `raw_cut` characters of
    // the raw output.
    std::string_view parse_failure;
    std::size_t raw_cut;
};

inline constexpr OneShotMessages test_pipeline_messages{"No output. stderr: {}", 200, "Parse error: {}. Raw: {}", 100};
inline constexpr OneShotMessages mcp_scan_messages{"No output from sidecar. stderr: {}", 300,
                                                   "Failed to parse scan output: {}. Raw: {}", 200};
inline constexpr OneShotMessages mcp_discover_messages{"No output from sidecar. stderr: {}", 300,
                                                       "Failed to parse discovery output: {}. Raw: {}", 200};
inline constexpr OneShotMessages mcp_call_tool_messages{"No output from sidecar. stderr: {}", 300,
                                                        "Failed to parse call-tool output: {}. Raw: {}", 200};

inline constexpr std::string_view no_server_message = "Either cmd or url must be provided";

// Variables added to the sidecar's inherited environment.
using Environment = std::vector<std::pair<std::string, std::string>>;

// The message of a run that was stopped at the time limit.
std::string time_limit_message(std::chrono::milliseconds limit);

// Runs `corvid-sidecar ARGS…` to its end (never through a shell). Fails only
// when the sidecar cannot be found or started, with that text; every other
// outcome is the record.
Result<IpcJson> run_sidecar_once(const std::vector<std::string>& args, const RecordKind& kind,
                                 const OneShotMessages& messages,
                                 std::chrono::milliseconds time_limit = one_shot_time_limit,
                                 const Environment& env = {});

// Command `test_pipeline {wsPort?, count?}`:
// `test-pipeline --ws-port <p|8765> --count <n|5>`.
std::vector<std::string> test_pipeline_arguments(std::optional<std::uint16_t> ws_port,
                                                 std::optional<std::uint32_t> count);
Result<IpcJson> test_pipeline(std::optional<std::uint16_t> ws_port, std::optional<std::uint32_t> count,
                              std::chrono::milliseconds time_limit = one_shot_time_limit);

using Port = std::optional<std::uint16_t>;

// Command `mcp_scan {noHttp?, folders?, wsPort?}`:
// `scan [--no-http] [--folders F…] [--ws-port p]`, "--folders" only with at
// least one folder.
std::vector<std::string> mcp_scan_arguments(std::optional<bool> no_http,
                                            const std::optional<std::vector<std::string>>& folders, Port ws_port);
Result<IpcJson> mcp_scan(std::optional<bool> no_http, const std::optional<std::vector<std::string>>& folders,
                         Port ws_port, std::chrono::milliseconds time_limit = one_shot_time_limit);

// Command `mcp_discover {cmd?, url?, apiKey?, wsPort?}`:
// `discover --cmd c | --url u [--ws-port p]`; fails with no_server_message
// when neither is given.
Result<std::vector<std::string>> mcp_discover_arguments(const std::optional<std::string>& cmd,
                                                        const std::optional<std::string>& url, Port ws_port);
Result<IpcJson> mcp_discover(const std::optional<std::string>& cmd, const std::optional<std::string>& url,
                             const std::optional<std::string>& api_key, Port ws_port,
                             std::chrono::milliseconds time_limit = one_shot_time_limit);

// Command `mcp_call_tool {cmd?, url?, toolName, arguments, wsPort?, apiKey?}`:
// `call-tool --cmd c | --url u --tool T --args <compact JSON, keys sorted>
// [--ws-port p]`.
Result<std::vector<std::string>> mcp_call_tool_arguments(const std::optional<std::string>& cmd,
                                                         const std::optional<std::string>& url,
                                                         const std::string& tool_name, const nlohmann::json& arguments,
                                                         Port ws_port);
Result<IpcJson> mcp_call_tool(const std::optional<std::string>& cmd, const std::optional<std::string>& url,
                              const std::string& tool_name, const nlohmann::json& arguments, Port ws_port,
                              const std::optional<std::string>& api_key,
                              std::chrono::milliseconds time_limit = one_shot_time_limit);

// The server's API key reaches the sidecar as CRVD_MCP_HEADER
// "Authorization: Bearer <key>", never on its command line, which every
// local user can read.
Environment mcp_header_environment(const std::optional<std::string>& api_key);

// Rows mcp_scan, mcp_discover, mcp_call_tool and test_pipeline.
void register_mcp_client(registry::CommandRegistry& registry);

}  // namespace corvid::mcp_client
