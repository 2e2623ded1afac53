#pragma once

// One-shot sidecar runs: the sidecar started once with a verb, waited for,
// and its standard output read as the verb's record.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "mcp_client/sidecar_records.h"
#include "platform/ipc.h"
#include "registry/command_registry.h"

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

// The message of a run that was stopped at the time limit.
std::string time_limit_message(std::chrono::milliseconds limit);

// Runs `corvid-sidecar ARGS…` to its end (never through a shell). Fails only
// when the sidecar cannot be found or started, with that text; every other
// outcome is the record.
Result<IpcJson> run_sidecar_once(const std::vector<std::string>& args, const RecordKind& kind,
                                 const OneShotMessages& messages,
                                 std::chrono::milliseconds time_limit = one_shot_time_limit);

// Command `test_pipeline {wsPort?, count?}`:
// `test-pipeline --ws-port <p|8765> --count <n|5>`.
std::vector<std::string> test_pipeline_arguments(std::optional<std::uint16_t> ws_port,
                                                 std::optional<std::uint32_t> count);
Result<IpcJson> test_pipeline(std::optional<std::uint16_t> ws_port, std::optional<std::uint32_t> count,
                              std::chrono::milliseconds time_limit = one_shot_time_limit);

// Rows mcp_scan, mcp_discover, mcp_call_tool (not in this build yet) and
// test_pipeline {wsPort?, count?}.
void register_mcp_client(registry::CommandRegistry& registry);

}  // namespace corvid::mcp_client
