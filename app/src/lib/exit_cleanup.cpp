#include "lib/exit_cleanup.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/atomic_write.h"
#include "common/data_dir_of.h"
#include "common/diagnostics.h"
#include "common/paths.h"
#include "common/pidfd.h"
#include "common/proc_table.h"
#include "common/terminate.h"
#include "http_intercept/client_config.h"
#include "http_intercept/intercepts.h"
#include "http_intercept/stash_repair.h"
#include "intercept/stdio_intercept.h"
#include "sidecar/sidecar_command.h"

namespace corvid::lib {

namespace fs = std::filesystem;

void kill_sidecar_processes(supervisor::SidecarHandle& handle, const std::set<pid_t>& spare) {
    supervisor::stop_sidecar(handle);
    kill_leftover_sidecars(spare);
}

namespace {

// The environment process `pid` was started with; none when it cannot be read.
std::optional<std::map<std::string, std::string, std::less<>>> environment_of(pid_t pid) {
    std::ifstream in(fs::path("/proc") / std::to_string(pid) / "environ", std::ios::binary);
    if (!in) return std::nullopt;
    std::map<std::string, std::string, std::less<>> vars;
    for (std::string entry; std::getline(in, entry, '\0');) {
        const auto eq = entry.find('=');
        if (eq != std::string::npos) vars.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return vars;
}

bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

// Whether `pid` is a Corvid of `program`, of this user, whose data folder
// is not `data_dir`. One whose folder cannot be told counts as this one's.
bool runs_another_profile(pid_t pid, const fs::path& program, const fs::path& data_dir) {
    auto owner = common::read_process(pid);
    if (!owner || owner->uid != ::getuid() || owner->exe != program) return false;
    auto env = environment_of(pid);
    if (!env) return false;
    auto dir = common::app_data_dir_in([&](std::string_view name) -> std::optional<std::string> {
        auto v = env->find(name);
        if (v == env->end()) return std::nullopt;
        return v->second;
    });
    return dir && !same_folder(*dir, data_dir);
}

}  // namespace

std::set<pid_t> sidecars_of_other_profiles(const fs::path& program, const fs::path& data_dir) {
    std::set<pid_t> found;
    const pid_t self = ::getpid();
    const uid_t uid = ::getuid();
    // Each parent is looked at once.
    std::map<pid_t, bool> other_profile;
    for (const auto& p : common::list_processes()) {
        // Ours, or left by a Corvid that has ended (taken over by init or a
        // subreaper, which is no Corvid).
        if (p.uid != uid || p.ppid == self || p.ppid <= 1) continue;
        const auto name = p.exe.filename().string();
        if (std::find(std::begin(supervisor::sidecar_image_names), std::end(supervisor::sidecar_image_names), name) ==
            std::end(supervisor::sidecar_image_names))
            continue;
        auto [verdict, fresh] = other_profile.try_emplace(p.ppid, false);
        if (fresh) verdict->second = runs_another_profile(p.ppid, program, data_dir);
        if (verdict->second) found.insert(p.pid);
    }
    return found;
}

void kill_leftover_sidecars(const std::set<pid_t>& spare) {
    std::set<pid_t> kept = spare;
    std::error_code ec;
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (auto dir = common::app_data_dir(); dir && !ec) kept.merge(sidecars_of_other_profiles(program, *dir));
    for (auto name : supervisor::sidecar_image_names) (void)common::kill_by_image_name(name, kept);
}

void kill_process_tree(std::unique_ptr<common::Child> child) {
    if (!child) return;
    child->kill_tree();
    (void)child->kill();
}

namespace {

void restore_claude_desktop_backup() {
    auto config = http_intercept::claude_desktop_config_path();
    if (!config) return;
    const fs::path backup = intercept::claude_desktop_backup_path(*config);
    std::error_code ec;
    if (!fs::exists(backup, ec) || !fs::exists(*config, ec)) return;
    // The same put-back as intercept_stop; a failed one keeps the backup.
    (void)intercept::put_back_claude_desktop_config(*config, backup);
}

}  // namespace

void run_exit_cleanup(const std::function<void()>& kill_sidecar_processes,
                      http_intercept::HttpInterceptState& intercepts) {
    {
        // A launch under way finishes (and is cleaned up below); later ones
        // start nothing.
        std::lock_guard lock(intercepts.launch_mutex);
        intercepts.closing = true;
    }
    kill_sidecar_processes();
    {
        std::lock_guard lock(intercepts.processes_mutex);
        for (auto& [key, child] : intercepts.processes) kill_process_tree(std::move(child));
        intercepts.processes.clear();
        // An earlier run's proxy kept in place of one of ours ends with them.
        for (auto& [key, proxy] : intercepts.kept) (void)common::pidfd_kill(proxy.pidfd, SIGKILL);
        intercepts.kept.clear();
        intercepts.adopted.clear();
    }
    std::vector<http_intercept::HttpInterceptEntry> entries;
    {
        std::lock_guard lock(intercepts.entries_mutex);
        for (auto& [key, entry] : intercepts.entries) {
            // A stopped intercept's file was put back when its proxy was given up on.
            auto life = intercepts.lives.find(key);
            if (life == intercepts.lives.end() || !life->second.stopped) entries.push_back(std::move(entry));
        }
        intercepts.entries.clear();
        intercepts.lives.clear();
    }
    for (const auto& entry : entries) {
        if (!entry.config_path) continue;
        std::error_code ec;
        if (!fs::exists(*entry.config_path, ec)) continue;
        (void)http_intercept::revert_http_intercept(*entry.config_path, entry.source, entry.server_name);
    }
    // No proxy of ours runs any more: a stash left in any client's file
    // (an intercept this run did not know of, a revert that failed) is put
    // back too.
    std::vector<http_intercept::HttpInterceptEntry> listed = entries;
    if (auto list = http_intercept::http_intercepts_path()) {
        if (auto text = client_config::read_config_file(*list)) {
            if (auto parsed = http_intercept::parse_http_intercepts(*text))
                listed.insert(listed.end(), parsed->begin(), parsed->end());
        }
    }
    for (const auto& line :
         http_intercept::repair_stale_stashes(http_intercept::files_that_may_hold_stashes(listed), {}))
        common::log_line(line);
    restore_claude_desktop_backup();
}

}  // namespace corvid::lib
