#pragma once

#include <string>
#include <vector>

namespace corvid::sidecar {

// The environment for an MCP server the sidecar starts: `env` (NAME=value
// entries, null-terminated) without any of our own CRVD_ variables, which
// carry our secrets; everything else as it is.
std::vector<std::string> server_environment(char* const* env);

// The same as a null-terminated array over `entries`, for posix_spawn.
std::vector<char*> environment_pointers(std::vector<std::string>& entries);

}  // namespace corvid::sidecar
