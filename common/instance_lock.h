#pragma once

// The lock a running Corvid window holds on its application data folder
// (one window per folder): the window takes it exclusively for as long as
// it runs, and the intercept proxies look at it to tell whether a window
// of ours will put the clients' files back.

#include <filesystem>
#include <string_view>

namespace corvid::common {

inline constexpr std::string_view instance_lock_file_name = "instance.lock";

// Whether a window holds the lock of the data folder `dir`. It looks with a
// shared lock that it drops at once, never waiting: a window that starts
// just then tries its own again (see claim_single_instance).
bool window_runs(const std::filesystem::path& app_data_dir);

}  // namespace corvid::common
