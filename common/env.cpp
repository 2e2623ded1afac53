/*
 * Every read goes through one reader kept behind a mutex; ScopedEnv installs it and clears it, and
 * get_env falls back to getenv while it is empty.
 */
#include "common/env.h"

#include <cstdlib>
#include <mutex>

namespace corvid::common {
namespace {

std::mutex g_mutex;
EnvReader g_reader;

}  // namespace

std::optional<std::string> get_env(std::string_view name) {
    EnvReader reader;
    {
        std::lock_guard lock(g_mutex);
        // Copied under the lock and called outside it, so a reader that itself calls get_env or
        // set_env_reader does not block on g_mutex.
        reader = g_reader;
    }
    if (reader) return reader(name);
    // The string copy gives getenv the terminating NUL that a string_view need not have.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

void set_env_reader(EnvReader reader) {
    std::lock_guard lock(g_mutex);
    g_reader = std::move(reader);
}

ScopedEnv::ScopedEnv(std::function<std::optional<std::string>(std::string_view)> reader) {
    set_env_reader(std::move(reader));
}

// Clears the reader to the real environment, not to whatever reader was set before.
ScopedEnv::~ScopedEnv() { set_env_reader({}); }

}  // namespace corvid::common
