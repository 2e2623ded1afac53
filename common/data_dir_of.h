#pragma once

// The application data folder's rule (paths.h) under another environment
// than this process's: another process's, read from /proc, say.

#include <filesystem>

#include "common/env.h"
#include "common/result.h"

namespace corvid::common {

// roaming_app_data_dir under the variables `env` reads.
Result<std::filesystem::path> roaming_app_data_dir_in(const EnvReader& env);

// app_data_dir under the variables `env` reads.
Result<std::filesystem::path> app_data_dir_in(const EnvReader& env);

}  // namespace corvid::common
