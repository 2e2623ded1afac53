// discover and call-tool (--cmd C | --url U) …: our own MCP client.
#include "client/mcp_client.h"
#include "common/env.h"
#include "common/json_limits.h"
#include "common/sidecar_protocol.h"
#include "verbs/verb_support.h"
#include "verbs/verbs.h"

namespace corvid::sidecar {

namespace {

using json = nlohmann::json;

// The target and reporting flags both verbs share; the error is the line.
Result<McpClientOptions> client_options(const Flags& flags, const std::vector<std::string>& header_lines) {
    McpClientOptions o;
    o.cmd = flags.get("cmd");
    o.url = flags.get("url");
    std::vector<std::string> lines = header_lines;
    // The environment's header line is added after the command-line ones, so it is parsed and sent
    // as well; an unset or empty variable adds nothing.
    if (auto h = common::get_env(sidecar_protocol::mcp_header_env); h && !h->empty()) lines.push_back(*h);
    for (const auto& line : lines) {
        auto h = parse_header_line(line);
        // One malformed line fails the whole options build, before any connection is tried.
        if (!h) return make_error("a header must be \"Name: value\"");
        o.headers.push_back(std::move(*h));
    }
    if (auto w = flags.get("ws-port")) {
        auto port = parse_port("ws-port", w);
        if (!port) return make_error(port.error());
        o.report_port = *port;
    }
    return o;
}

// --header may be given more than once: every one is taken, the flags keep
// the last.
std::vector<std::string> header_lines(const Args& args) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Both "--header V" and "--header=V" are collected in order; substr(9) drops the nine
        // characters of "--header=".
        if (args[i] == "--header" && i + 1 < args.size()) {
            lines.push_back(args[++i]);
        } else if (args[i].rfind("--header=", 0) == 0) {
            lines.push_back(args[i].substr(9));
        } else if (args[i].rfind("--", 0) == 0 && args[i].find('=') == std::string::npos && i + 1 < args.size()) {
            ++i;  // every other flag of these verbs takes a value
        }
    }
    return lines;
}

}  // namespace

int discover_verb(const Args& args) {
    auto flags = parse_flags(args, {{"cmd"}, {"url"}, {"header"}, {"ws-port"}});
    if (!flags) return fail_one_shot({"server_info", "tools"}, "discover: " + flags.error());
    // The header lines come from the raw arguments because the parsed flags hold only the last
    // --header.
    auto options = client_options(*flags, header_lines(args));
    if (!options) return fail_one_shot({"server_info", "tools"}, "discover: " + options.error());
    return answer(mcp_discover(*options, mcp_time_limits()));
}

int call_tool_verb(const Args& args) {
    auto flags = parse_flags(args, {{"cmd"}, {"url"}, {"header"}, {"ws-port"}, {"tool"}, {"args"}});
    if (!flags) return fail_one_shot({"result"}, "call-tool: " + flags.error());
    auto options = client_options(*flags, header_lines(args));
    if (!options) return fail_one_shot({"result"}, "call-tool: " + options.error());
    auto tool = flags->get("tool");
    if (!tool) return fail_one_shot({"result"}, "call-tool: --tool is required");
    json arguments = json::object();
    if (auto a = flags->get("args")) {
        // Depth is checked on the raw text, so deeply nested input is refused before it is parsed.
        if (corvid::json::nested_too_deep(*a))
            return fail_one_shot({"result"}, "call-tool: --args is " + std::string(corvid::json::too_deep_message));
        // With exceptions off, bad JSON gives a discarded value, which fails is_object just as
        // "[1]" does, so both get the same message.
        arguments = json::parse(*a, nullptr, false);
        if (!arguments.is_object()) return fail_one_shot({"result"}, "call-tool: --args must be a JSON object");
    }
    return answer(mcp_call_tool(*options, *tool, arguments, mcp_time_limits()));
}

}  // namespace corvid::sidecar
