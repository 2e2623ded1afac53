#pragma once

// How the sidecar starts an MCP server it was asked to run: the server gets
// our environment without any CRVD_* variable (our token, secrets and test
// switches are ours alone).

#include <string>
#include <vector>

#include "common/process.h"

namespace corvid::sidecar {

// The command for `argv` (argv[0] looked up on PATH), with the server's
// environment (common::environment_of gives it as entries, for a caller
// that starts the server itself, as the stdio relay does).
common::Command server_command(std::vector<std::string> argv);

}  // namespace corvid::sidecar
