#pragma once

// Command `get_recent_traces`: the page's history load, read from the trace
// database by a one-shot `get-traces` run.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "mcp_client/one_shot.h"
#include "registry/command_registry.h"
#include "registry/ipc.h"
#include "sidecar/sidecar_command.h"

namespace corvid::intercept {

inline constexpr std::uint32_t default_trace_limit = 300;
inline constexpr mcp_client::OneShotMessages get_traces_messages{"No output. stderr: {}", 200, "parse: {}. raw: {}",
                                                                 100};

// `dbPath` when given (an empty text too), else the serve sidecar's own
// choice: the settings' db_path, else mcp-traces.db in the application data
// folder, else the bare name.
std::string recent_traces_db_path(const std::optional<std::string>& db_path,
                                  const supervisor::SettingsLoader& load_settings);

// `get-traces --db <path> --limit <n|300>`.
std::vector<std::string> get_traces_arguments(const std::string& db_path, std::optional<std::uint32_t> limit);

Result<IpcJson> get_recent_traces(const supervisor::SettingsLoader& load_settings, std::optional<std::uint32_t> limit,
                                  const std::optional<std::string>& db_path,
                                  std::chrono::milliseconds time_limit = mcp_client::one_shot_time_limit);

// Rows intercept_start, intercept_stop (stdio_intercept.h) and
// get_recent_traces {limit?, dbPath?}, get_sidecar_path {} (the sidecar's whole
// path, {path}).
void register_intercept(registry::CommandRegistry& registry, supervisor::SettingsLoader load_settings);

}  // namespace corvid::intercept
