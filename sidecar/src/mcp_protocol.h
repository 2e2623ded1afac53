#pragma once

// How the sidecar speaks MCP's handshake: the protocol version its
// initialize offers, the versions a session may agree on, and the client it
// says it is. The MCP client, the scan's probe and the conformance check all
// take them from here.

#include <array>
#include <string_view>

#include "common/version.h"

namespace corvid::sidecar::mcp_protocol {

// What our initialize offers.
inline constexpr std::string_view offered_version = "2025-06-18";

// The versions a session may agree on, oldest first.
inline constexpr std::array<std::string_view, 4> known_versions = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                                   "2025-11-25"};

// Our initialize's clientInfo.
inline constexpr std::string_view client_name = "corvid";
inline constexpr std::string_view client_version = program_version;

}  // namespace corvid::sidecar::mcp_protocol
