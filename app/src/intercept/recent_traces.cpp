/*
 * Serves the page's trace history: it picks the trace database path, builds the get-traces
 * arguments and runs the sidecar once within a time limit. register_intercept adds four commands
 * to the registry; the two intercept ones hand their arguments straight to stdio_intercept.
 */
#include "intercept/recent_traces.h"

#include <fmt/format.h>

#include "common/sidecar_protocol.h"
#include "intercept/stdio_intercept.h"

namespace corvid::intercept {

std::string recent_traces_db_path(const std::optional<std::string>& db_path,
                                  const supervisor::SettingsLoader& load_settings) {
    // A given path wins even when it is empty.
    if (db_path) return *db_path;
    // Without a loader, default-constructed settings stand in.
    const supervisor::SidecarSettings settings = load_settings ? load_settings() : supervisor::SidecarSettings{};
    // When serve_db_path yields nothing, the bare default file name is used.
    return supervisor::serve_db_path(settings.db_path).value_or(std::string(sidecar_protocol::default_db_file_name));
}

std::vector<std::string> get_traces_arguments(const std::string& db_path, std::optional<std::uint32_t> limit) {
    // For example db "x.db" and no limit give: get-traces --db x.db --limit 300.
    return {"get-traces", "--db", db_path, "--limit", std::to_string(limit.value_or(default_trace_limit))};
}

Result<IpcJson> get_recent_traces(const supervisor::SettingsLoader& load_settings, std::optional<std::uint32_t> limit,
                                  const std::optional<std::string>& db_path, std::chrono::milliseconds time_limit) {
    return mcp_client::run_sidecar_once(get_traces_arguments(recent_traces_db_path(db_path, load_settings), limit),
                                        mcp_client::get_traces_record(), get_traces_messages, time_limit);
}

void register_intercept(registry::CommandRegistry& registry, supervisor::SettingsLoader load_settings) {
    using std::optional;
    using std::string;
    // The names are listed in the lambda's parameter order; the optional ones may be absent from
    // the request.
    registry.add("intercept_start", {"serverName", "originalCmd", "wsPort", "dbPath", "relayUrl", "relayApiKey"},
                 [](string server_name, string original_cmd, optional<std::uint16_t> ws_port, optional<string> db_path,
                    optional<string> relay_url, optional<string> relay_api_key) {
                     return intercept_start({std::move(server_name), std::move(original_cmd), ws_port,
                                             std::move(db_path), std::move(relay_url), std::move(relay_api_key)});
                 });
    registry.add("intercept_stop", {"serverName"},
                 [](const string& server_name) { return intercept_stop(server_name); });
    // The sidecar by its whole path, for a command line the user pastes where
    // corvid-sidecar is not on PATH (a build from source).
    registry.add("get_sidecar_path", {}, []() -> registry::BodyResult {
        // The sidecar is run again on every call to report its path.
        auto path = resolve_sidecar_path();
        if (!path) return make_error(fmt::format("Could not resolve sidecar path: {}", path.error()));
        return IpcJson{{"path", *path}};
    });
    registry.add("get_recent_traces", {"limit", "dbPath"},
                 [load_settings](optional<std::uint32_t> limit, const optional<string>& db_path) {
                     return get_recent_traces(load_settings, limit, db_path);
                 });
}

}  // namespace corvid::intercept
