#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace corvid::common {

namespace fs = std::filesystem;

inline constexpr std::string_view app_identifier = "dev.corvid.app";

// The per-user folder that roaming application data lives in: $APPDATA when
// it is set to an absolute path, else $XDG_CONFIG_HOME (absolute), else
// $HOME/.config. Fails with "unknown path" when none can be found.
Result<fs::path> roaming_app_data_dir();

// <roaming>/dev.corvid.app. Both the application data folder and the
// configuration folder. Not created by the lookup.
Result<fs::path> app_data_dir();

// $USERPROFILE when set, else $HOME. Fails with "unknown path".
Result<fs::path> user_profile_dir();

// Creates a folder and its missing parents; folders it creates get mode
// 0700. Errors come back as "{} (os error {})".
Result<void> create_private_dirs(const fs::path& dir);

// The folder holding the running program's executable (/proc/self/exe).
// Tests point it elsewhere with set_executable_dir_override.
fs::path executable_dir();
void set_executable_dir_override(fs::path dir);

// Formats an errno value the way every OS error reaches the page:
// "<strerror text> (os error <n>)".
std::string os_error_text(int err);

}  // namespace corvid::common
