#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvid::common {

// Every read of the process environment goes through this one function, so
// tests can substitute their own variables without touching the real ones.
using EnvReader = std::function<std::optional<std::string>(std::string_view name)>;

std::optional<std::string> get_env(std::string_view name);

// Replaces the reader; an empty function restores the real environment.
void set_env_reader(EnvReader reader);

// Installs a fixed set of variables for the life of the object (tests).
class ScopedEnv {
public:
    explicit ScopedEnv(std::function<std::optional<std::string>(std::string_view)> reader);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
};

}  // namespace corvid::common
