#include "mcp_client/one_shot.h"

#include <fmt/format.h>

#include "common/process.h"
#include "common/sidecar_protocol.h"
#include "common/text.h"
#include "sidecar/sidecar_command.h"
#include "sidecar/sidecar_state.h"

namespace corvid::mcp_client {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string time_limit_message(std::chrono::milliseconds limit) {
    return fmt::format("the sidecar did not finish within {} s and was stopped",
                       std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

Result<IpcJson> run_sidecar_once(const std::vector<std::string>& args, const RecordKind& kind,
                                 const OneShotMessages& messages, std::chrono::milliseconds time_limit) {
    auto command = sidecar::sidecar_command();
    if (!command) return make_error(command.error());
    command->args = args;
    auto output = platform::run_to_completion(*command, time_limit);
    if (!output) return make_error(output.error());
    if (output->timed_out) return failed_record(kind, time_limit_message(time_limit));

    const std::string raw = platform::utf8_lossy(output->stdout_bytes);
    const std::string_view text = trim(raw);
    if (text.empty()) {
        const std::string err = platform::utf8_lossy(output->stderr_bytes);
        return failed_record(kind, fmt::format(fmt::runtime(messages.empty_output),
                                               platform::cut_chars(err, messages.stderr_cut)));
    }
    auto record = read_record(kind, text);
    if (!record)
        return failed_record(kind, fmt::format(fmt::runtime(messages.parse_failure), record.error(),
                                               platform::cut_chars(raw, messages.raw_cut)));
    return record;
}

std::vector<std::string> test_pipeline_arguments(std::optional<std::uint16_t> ws_port,
                                                 std::optional<std::uint32_t> count) {
    return {"test-pipeline", "--ws-port", std::to_string(ws_port.value_or(sidecar_protocol::default_ws_port)), "--count",
            std::to_string(count.value_or(5))};
}

Result<IpcJson> test_pipeline(std::optional<std::uint16_t> ws_port, std::optional<std::uint32_t> count,
                              std::chrono::milliseconds time_limit) {
    return run_sidecar_once(test_pipeline_arguments(ws_port, count), test_pipeline_record(), test_pipeline_messages,
                            time_limit);
}

void register_mcp_client(registry::CommandRegistry& registry) {
    using std::optional;
    using std::string;
    using Port = optional<std::uint16_t>;
    registry.add_unavailable<optional<bool>, optional<std::vector<string>>, Port>("mcp_scan",
                                                                                  {"noHttp", "folders", "wsPort"});
    registry.add_unavailable<optional<string>, optional<string>, optional<string>, Port>(
        "mcp_discover", {"cmd", "url", "apiKey", "wsPort"});
    registry.add_unavailable<optional<string>, optional<string>, string, nlohmann::json, Port, optional<string>>(
        "mcp_call_tool", {"cmd", "url", "toolName", "arguments", "wsPort", "apiKey"});
    registry.add("test_pipeline", {"wsPort", "count"},
                 [](Port ws_port, optional<std::uint32_t> count) { return test_pipeline(ws_port, count); });
}

}  // namespace corvid::mcp_client
