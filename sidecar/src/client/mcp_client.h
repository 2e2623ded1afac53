#pragma once

// Our own MCP client, for discover and call-tool: a server run over stdio
// (--cmd) or reached over Streamable HTTP (--url; the older HTTP+SSE
// transport when a server refuses that), initialised, then asked.
// Each step has its own time limit, so a verb always ends with its own
// message.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvid::sidecar {

struct McpClientOptions {
    std::optional<std::string> cmd;  // a command line, split with shell word rules
    std::optional<std::string> url;
    std::vector<std::pair<std::string, std::string>> headers;  // on every HTTP request
    std::optional<unsigned short> report_port;                 // serve's port for the session's records
};

struct McpTimeLimits {
    std::chrono::milliseconds initialize{20000};
    std::chrono::milliseconds list_tools{20000};  // all pages together
    std::chrono::milliseconds call_tool{90000};
    std::chrono::milliseconds close_grace{1000};
};

// The limits, each divided by CRVD_MCP_TIME_DIVISOR when it is set (tests).
McpTimeLimits mcp_time_limits();

// Splits "Name: value" at the first ": "; none when there is none.
std::optional<std::pair<std::string, std::string>> parse_header_line(const std::string& line);

// {"ok","server_info","tools","error"}
nlohmann::json mcp_discover(const McpClientOptions& options, const McpTimeLimits& limits);

// {"ok","result","error"}
nlohmann::json mcp_call_tool(const McpClientOptions& options, const std::string& tool, const nlohmann::json& arguments,
                             const McpTimeLimits& limits);

}  // namespace corvid::sidecar
