#include "common/terminate.h"

#include "common/pidfd.h"
#include <signal.h>
#include <unistd.h>

#include "common/paths.h"
#include "common/proc_table.h"

namespace corvid::common {

std::vector<pid_t> kill_by_image_name(std::string_view image_name, const fs::path& program_dir,
                                      const std::set<pid_t>& spare) {
    std::vector<pid_t> killed;
    std::error_code ec;
    fs::path dir = fs::weakly_canonical(program_dir, ec);
    if (ec || dir.empty()) return killed;
    const pid_t self = ::getpid();
    const uid_t uid = ::getuid();
    for (const auto& p : list_processes()) {
        if (p.pid == self || p.uid != uid || p.exe.empty() || spare.count(p.pid) != 0) continue;
        if (p.exe.filename() != image_name || p.exe.parent_path() != dir) continue;
        // Open the process by pidfd and check it is still the one we read,
        // so a pid reused in between is never hit.
        int fd = pidfd_open(p.pid);
        if (fd < 0) continue;
        auto again = read_process(p.pid);
        if (again && again->exe == p.exe && pidfd_kill(fd, SIGKILL) == 0) killed.push_back(p.pid);
        ::close(fd);
    }
    return killed;
}

std::vector<pid_t> kill_by_image_name(std::string_view image_name, const std::set<pid_t>& spare) {
    return kill_by_image_name(image_name, executable_dir(), spare);
}

}  // namespace corvid::common
