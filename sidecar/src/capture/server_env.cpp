/*
 * Copies each NAME=value entry of a null-terminated environment, skipping any that begin with the
 * sidecar protocol's prefix, and lays the copies out as a null-terminated pointer array.
 */
#include "capture/server_env.h"

#include <string_view>

#include "common/sidecar_protocol.h"

namespace corvid::sidecar {

std::vector<std::string> server_environment(char* const* env) {
    std::vector<std::string> out;
    for (; env && *env; ++env) {
        std::string_view entry(*env);
        if (entry.starts_with(sidecar_protocol::env_prefix)) continue;
        out.emplace_back(entry);
    }
    return out;
}

std::vector<char*> environment_pointers(std::vector<std::string>& entries) {
    std::vector<char*> out;
    out.reserve(entries.size() + 1);
    // The pointers point into the strings of `entries`, so they are valid only while `entries`
    // lives unchanged.
    for (auto& e : entries) out.push_back(e.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace corvid::sidecar
