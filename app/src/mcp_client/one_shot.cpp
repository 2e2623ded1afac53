/*
 * Runs the sidecar once per request, waits for it to finish within a time limit, and turns its
 * trimmed standard output into a record of the requested kind. The argument builders produce the
 * sidecar's arguments for scan, discover, call-tool and test-pipeline; the runner adds any extra
 * environment, runs the command and maps a timeout, empty output or unparsable output to a failed
 * record. A missing server or a failure to find or run the command comes back as an error instead.
 * register_mcp_client exposes the four requests as commands, naming their arguments in order.
 */
#include "mcp_client/one_shot.h"

#include <fmt/format.h>

#include "common/process.h"
#include "common/sidecar_protocol.h"
#include "common/text.h"
#include "sidecar/sidecar_command.h"
#include "sidecar/sidecar_state.h"

namespace corvid::mcp_client {

// Whole seconds, truncated: 1500 ms reads "1 s" and 500 ms reads "0 s".
std::string time_limit_message(std::chrono::milliseconds limit) {
    return fmt::format("the sidecar did not finish within {} s and was stopped",
                       std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

// Errors finding or running the command come back as errors; a timeout, empty output or unparsable
// output come back as a failed record of kind, carrying a message.
Result<IpcJson> run_sidecar_once(const std::vector<std::string>& args, const RecordKind& kind,
                                 const OneShotMessages& messages, std::chrono::milliseconds time_limit,
                                 const Environment& env) {
    auto command = supervisor::sidecar_command();
    if (!command) return make_error(command.error());
    command->args = args;
    // The extra entries are appended after the command's own environment entries.
    command->env.insert(command->env.end(), env.begin(), env.end());
    auto output = common::run_to_completion(*command, time_limit);
    if (!output) return make_error(output.error());
    // A timeout is checked first, so partial output from a stopped sidecar is never parsed.
    if (output->timed_out) return failed_record(kind, time_limit_message(time_limit));

    const std::string raw = common::utf8_lossy(output->stdout_bytes);
    // Output that is only ASCII whitespace counts as empty.
    const std::string_view text = common::trim_ascii_space(raw);
    if (text.empty()) {
        const std::string err = common::utf8_lossy(output->stderr_bytes);
        // The message pattern comes from messages at run time, hence fmt::runtime; standard error
        // is cut to stderr_cut characters before it is formatted in.
        return failed_record(
            kind, fmt::format(fmt::runtime(messages.empty_output), common::cut_chars(err, messages.stderr_cut)));
    }
    // The trimmed text is parsed; on failure the message gets the parse error and the untrimmed
    // output cut to raw_cut characters.
    auto record = read_record(kind, text);
    if (!record)
        return failed_record(kind, fmt::format(fmt::runtime(messages.parse_failure), record.error(),
                                               common::cut_chars(raw, messages.raw_cut)));
    return record;
}

// Unlike the other builders, the port is always passed: with nothing given this is "test-pipeline
// --ws-port <default port> --count 5".
std::vector<std::string> test_pipeline_arguments(std::optional<std::uint16_t> ws_port,
                                                 std::optional<std::uint32_t> count) {
    return {"test-pipeline", "--ws-port", std::to_string(ws_port.value_or(sidecar_protocol::default_ws_port)),
            "--count", std::to_string(count.value_or(5))};
}

Result<IpcJson> test_pipeline(std::optional<std::uint16_t> ws_port, std::optional<std::uint32_t> count,
                              std::chrono::milliseconds time_limit) {
    // No extra environment is passed to this run.
    return run_sidecar_once(test_pipeline_arguments(ws_port, count), test_pipeline_record(), test_pipeline_messages,
                            time_limit);
}

namespace {

// An absent port adds nothing, leaving the sidecar's own default.
void add_port(std::vector<std::string>& args, Port ws_port) {
    if (!ws_port) return;
    args.emplace_back("--ws-port");
    args.push_back(std::to_string(*ws_port));
}

// "--cmd c" when a command is given, else "--url u", else none.
Result<void> add_server(std::vector<std::string>& args, const std::optional<std::string>& cmd,
                        const std::optional<std::string>& url) {
    // A command wins when both a command and a URL are given.
    if (cmd) {
        args.emplace_back("--cmd");
        args.push_back(*cmd);
    } else if (url) {
        args.emplace_back("--url");
        args.push_back(*url);
    } else {
        // Neither given: an error, which discover and call-tool return before any sidecar runs.
        return make_error(std::string(no_server_message));
    }
    return {};
}

}  // namespace

// For example no_http true, folders {"a", "b"} and port 9000 give "scan --no-http --folders a b
// --ws-port 9000".
std::vector<std::string> mcp_scan_arguments(std::optional<bool> no_http,
                                            const std::optional<std::vector<std::string>>& folders, Port ws_port) {
    std::vector<std::string> args{"scan"};
    // An absent no_http counts as false.
    if (no_http.value_or(false)) args.emplace_back("--no-http");
    // An empty folder list adds nothing, just as an absent one.
    if (folders && !folders->empty()) {
        args.emplace_back("--folders");
        args.insert(args.end(), folders->begin(), folders->end());
    }
    add_port(args, ws_port);
    return args;
}

Result<IpcJson> mcp_scan(std::optional<bool> no_http, const std::optional<std::vector<std::string>>& folders,
                         Port ws_port, std::chrono::milliseconds time_limit) {
    return run_sidecar_once(mcp_scan_arguments(no_http, folders, ws_port), mcp_scan_record(), mcp_scan_messages,
                            time_limit);
}

Result<std::vector<std::string>> mcp_discover_arguments(const std::optional<std::string>& cmd,
                                                        const std::optional<std::string>& url, Port ws_port) {
    std::vector<std::string> args{"discover"};
    if (auto server = add_server(args, cmd, url); !server) return make_error(server.error());
    add_port(args, ws_port);
    return args;
}

Result<IpcJson> mcp_discover(const std::optional<std::string>& cmd, const std::optional<std::string>& url,
                             const std::optional<std::string>& api_key, Port ws_port,
                             std::chrono::milliseconds time_limit) {
    auto args = mcp_discover_arguments(cmd, url, ws_port);
    if (!args) return make_error(args.error());
    return run_sidecar_once(*args, mcp_discovery_record(), mcp_discover_messages, time_limit,
                            mcp_header_environment(api_key));
}

Result<std::vector<std::string>> mcp_call_tool_arguments(const std::optional<std::string>& cmd,
                                                         const std::optional<std::string>& url,
                                                         const std::string& tool_name, const nlohmann::json& arguments,
                                                         Port ws_port) {
    // nlohmann::json keeps object members sorted, so dump() is the compact
    // sorted form.
    std::string json_text = arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The order is the server, then the tool and its arguments, then the port. The arguments are
    // compact JSON without ASCII escaping, and invalid UTF-8 is replaced instead of making dump
    // throw.
    std::vector<std::string> args{"call-tool"};
    if (auto server = add_server(args, cmd, url); !server) return make_error(server.error());
    args.insert(args.end(), {"--tool", tool_name, "--args", std::move(json_text)});
    add_port(args, ws_port);
    return args;
}

Result<IpcJson> mcp_call_tool(const std::optional<std::string>& cmd, const std::optional<std::string>& url,
                              const std::string& tool_name, const nlohmann::json& arguments, Port ws_port,
                              const std::optional<std::string>& api_key, std::chrono::milliseconds time_limit) {
    auto args = mcp_call_tool_arguments(cmd, url, tool_name, arguments, ws_port);
    if (!args) return make_error(args.error());
    return run_sidecar_once(*args, mcp_call_record(), mcp_call_tool_messages, time_limit,
                            mcp_header_environment(api_key));
}

// Without a key the environment is empty; with one it holds a single entry, the header variable
// set to "Authorization: Bearer <key>".
Environment mcp_header_environment(const std::optional<std::string>& api_key) {
    if (!api_key) return {};
    return {{std::string(sidecar_protocol::mcp_header_env), fmt::format("Authorization: Bearer {}", *api_key)}};
}

void register_mcp_client(registry::CommandRegistry& registry) {
    using std::optional;
    using std::string;
    // Each list names the lambda's parameters by position; the lambdas leave out the time limit,
    // so each call uses the function's default.
    registry.add("mcp_scan", {"noHttp", "folders", "wsPort"},
                 [](optional<bool> no_http, const optional<std::vector<string>>& folders, Port ws_port) {
                     return mcp_scan(no_http, folders, ws_port);
                 });
    registry.add("mcp_discover", {"cmd", "url", "apiKey", "wsPort"},
                 [](const optional<string>& cmd, const optional<string>& url, const optional<string>& api_key,
                    Port ws_port) { return mcp_discover(cmd, url, api_key, ws_port); });
    // Here apiKey comes after wsPort, matching mcp_call_tool's parameters, while mcp_discover
    // takes apiKey before wsPort.
    registry.add("mcp_call_tool", {"cmd", "url", "toolName", "arguments", "wsPort", "apiKey"},
                 [](const optional<string>& cmd, const optional<string>& url, const string& tool_name,
                    const nlohmann::json& arguments, Port ws_port, const optional<string>& api_key) {
                     return mcp_call_tool(cmd, url, tool_name, arguments, ws_port, api_key);
                 });
    registry.add("test_pipeline", {"wsPort", "count"},
                 [](Port ws_port, optional<std::uint32_t> count) { return test_pipeline(ws_port, count); });
}

}  // namespace corvid::mcp_client
