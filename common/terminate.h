#pragma once

#include <sys/types.h>

#include <filesystem>
#include <set>
#include <string_view>
#include <vector>

namespace corvid::common {

namespace fs = std::filesystem;

// Ends (SIGKILL) every process of this user whose executable is named
// `image_name` and lies in `program_dir`, never the calling process. Other
// installs of the program, elsewhere on the machine, are left alone.
// Returns the process ids it signalled. The processes of `spare` are left
// alone.
std::vector<pid_t> kill_by_image_name(std::string_view image_name, const fs::path& program_dir,
                                      const std::set<pid_t>& spare = {});

// The same for the program's own folder (executable_dir()).
std::vector<pid_t> kill_by_image_name(std::string_view image_name, const std::set<pid_t>& spare = {});

}  // namespace corvid::common
