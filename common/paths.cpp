/*
 * Finds the per-user data and profile folders from environment variables, creates private folders
 * with mode 0700, and gives the executable's folder, which tests can override. The lookups that
 * take an EnvReader hold the logic, and the plain forms pass them get_env. The override is shared
 * state and is guarded by a mutex.
 */
#include "common/paths.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "common/data_dir_of.h"
#include "common/env.h"

namespace corvid::common {
namespace {

// A variable that is unset, empty or relative counts as absent, so the lookup falls through to the
// next variable.
std::optional<fs::path> absolute_env(const EnvReader& env, std::string_view name) {
    auto value = env(name);
    if (!value || value->empty()) return std::nullopt;
    fs::path p(*value);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

std::mutex g_exe_mutex;
std::optional<fs::path> g_exe_override;

}  // namespace

// For example, EEXIST gives "File exists (os error 17)".
std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

Result<fs::path> roaming_app_data_dir() { return roaming_app_data_dir_in(get_env); }

Result<fs::path> roaming_app_data_dir_in(const EnvReader& env) {
    if (auto p = absolute_env(env, "APPDATA")) return *p;
    if (auto p = absolute_env(env, "XDG_CONFIG_HOME")) return *p;
    if (auto home = absolute_env(env, "HOME")) return *home / ".config";
    return make_error("unknown path");
}

Result<fs::path> app_data_dir() { return app_data_dir_in(get_env); }

Result<fs::path> app_data_dir_in(const EnvReader& env) {
    auto roaming = roaming_app_data_dir_in(env);
    // The roaming lookup's error text, such as "unknown path", is passed on unchanged.
    if (!roaming) return make_error(roaming.error());
    return *roaming / std::string(app_identifier);
}

Result<fs::path> user_profile_dir() {
    // Unlike the roaming lookup, a relative value is accepted here; only an unset or empty value
    // is skipped.
    if (auto p = get_env("USERPROFILE"); p && !p->empty()) return fs::path(*p);
    if (auto p = get_env("HOME"); p && !p->empty()) return fs::path(*p);
    return make_error("unknown path");
}

Result<void> create_private_dirs(const fs::path& dir) {
    // An empty path succeeds without creating anything.
    if (dir.empty()) return {};
    struct stat st {};
    // A folder that already exists succeeds and keeps its mode. A file at that path fails with the
    // EEXIST text.
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return make_error(os_error_text(EEXIST));
    }
    // Parents are made first, from the top down. The recursion stops at a path with no parent, or
    // at "/", whose parent is itself.
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        auto parent = create_private_dirs(dir.parent_path());
        if (!parent) return parent;
    }
    // EEXIST is tolerated so that a folder made between the stat and the mkdir does not count as a
    // failure.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return make_error(os_error_text(errno));
    return {};
}

fs::path executable_dir() {
    {
        std::lock_guard lock(g_exe_mutex);
        // When an override is set, it is returned without reading /proc.
        if (g_exe_override) return *g_exe_override;
    }
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    // If the link cannot be read, the result is an empty path.
    if (ec) return {};
    return exe.parent_path();
}

void set_executable_dir_override(fs::path dir) {
    std::lock_guard lock(g_exe_mutex);
    // Passing an empty path clears the override.
    if (dir.empty())
        g_exe_override.reset();
    else
        g_exe_override = std::move(dir);
}

}  // namespace corvid::common
