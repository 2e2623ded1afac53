/*
 * Reads process rows from /proc (pid, parent, group, owner and executable path) and, from a full
 * listing, collects a leader's process group and all its descendants. list_processes calls
 * read_process for each numeric /proc entry, and process_tree_members builds a parent-to-children
 * map from that listing.
 */
#include "common/proc_table.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace corvid::common {

std::optional<ProcInfo> read_process(pid_t pid) {
    const fs::path dir = fs::path("/proc") / std::to_string(pid);
    std::ifstream stat_file(dir / "stat");
    std::string stat_line;
    if (!std::getline(stat_file, stat_line)) return std::nullopt;
    // The command name in parentheses may itself hold spaces and ')'.
    auto close = stat_line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // After the last ')' come the state, the parent pid and the group id, in that order. The state
    // is read and discarded.
    std::istringstream rest(stat_line.substr(close + 1));
    std::string state;
    ProcInfo info;
    info.pid = pid;
    rest >> state >> info.ppid >> info.pgrp;
    // A short or unparsable line gives no row.
    if (!rest) return std::nullopt;
    struct stat st {};
    // The owner is taken from the /proc/<pid> folder. If stat fails, uid stays 0.
    if (::stat(dir.c_str(), &st) == 0) info.uid = st.st_uid;
    std::error_code ec;
    fs::path exe = fs::read_symlink(dir / "exe", ec);
    if (!ec) {
        std::string s = exe.string();
        const std::string deleted = " (deleted)";
        // The suffix is cut only when the path is longer than " (deleted)", so a path made only of
        // the suffix is kept as it is.
        if (s.size() > deleted.size() && s.compare(s.size() - deleted.size(), deleted.size(), deleted) == 0)
            s.resize(s.size() - deleted.size());
        info.exe = s;
    }
    return info;
}

std::vector<ProcInfo> list_processes() {
    std::vector<ProcInfo> out;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Only names made entirely of digits and greater than zero are read. A process that ends
        // between readdir and read_process is simply left out.
        if (end == e->d_name || *end != '\0' || pid <= 0) continue;
        if (auto info = read_process(static_cast<pid_t>(pid))) out.push_back(std::move(*info));
    }
    ::closedir(d);
    return out;
}

std::vector<pid_t> process_tree_members(pid_t leader) {
    const auto all = list_processes();
    std::multimap<pid_t, pid_t> children;
    std::set<pid_t> found;
    std::vector<pid_t> queue;
    for (const auto& p : all) {
        children.emplace(p.ppid, p.pid);
        // Members of the leader's group are found first, whatever their parent. Example: with
        // leader 100, a process in group 100 whose parent is 1 is still included.
        if (p.pgrp == leader && p.pid != leader && found.insert(p.pid).second) queue.push_back(p.pid);
    }
    // The leader goes on the stack so that its own children are walked, but it is never added to
    // found.
    queue.push_back(leader);
    while (!queue.empty()) {
        pid_t parent = queue.back();
        queue.pop_back();
        auto [lo, hi] = children.equal_range(parent);
        for (auto it = lo; it != hi; ++it)
            if (it->second != leader && found.insert(it->second).second) queue.push_back(it->second);
    }
    // The result comes out of a std::set, so the pids are in ascending order with no repeats.
    return {found.begin(), found.end()};
}

}  // namespace corvid::common
