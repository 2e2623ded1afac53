#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvid::common {

namespace fs = std::filesystem;

// One row of /proc as far as we use it.
struct ProcInfo {
    pid_t pid = -1;
    pid_t ppid = -1;
    pid_t pgrp = -1;
    uid_t uid = 0;
    // The executable's path, " (deleted)" removed; empty when unreadable.
    fs::path exe;
};

std::vector<ProcInfo> list_processes();
std::optional<ProcInfo> read_process(pid_t pid);

// Every process of `leader`'s process group and every descendant of the
// leader or of a group member (the leader itself excluded).
std::vector<pid_t> process_tree_members(pid_t leader);

}  // namespace corvid::common
