#pragma once

// Where this user's serve listens now, for the capture processes that no
// back end tells (a stdio relay started by an AI client, an intercept whose
// back end is gone): a small file private to the user, in the runtime
// folder, that the back end writes each time its serve has proved itself
// and removes when it stops it. There is one file for each application data
// folder: two profiles with data folders of their own each run a serve, and
// a capture process reads the file of the data folder it was started with.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/result.h"

namespace corvid::common {

namespace fs = std::filesystem;

// The file for `data_dir`: in $XDG_RUNTIME_DIR (absolute) when it is set,
// named after the folder; else in the folder itself.
fs::path serve_port_file_for(const fs::path& data_dir);
// The file for this process's application data folder (common::app_data_dir).
Result<fs::path> serve_port_file();

// Writes the port in place of what the file said, private to the user (0600).
Result<void> write_serve_port(const fs::path& file, std::uint16_t port);
// The port the file names; none when there is no file or it names no port.
std::optional<std::uint16_t> read_serve_port(const fs::path& file);
// Removes the file while it still names `port` (a later serve's is kept).
void remove_serve_port(const fs::path& file, std::uint16_t port);

}  // namespace corvid::common
