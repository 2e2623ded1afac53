#pragma once

// Where a download the page starts ends up: a file in the user's downloads
// folder under the name the page suggested, never over an existing file
// ("name (1).ext", "name (2).ext", …), and whole or not at all: the bytes go
// to a hidden temporary file beside it, which is renamed once complete.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvid::platform {

namespace fs = std::filesystem;

// The downloads folder: the desktop's own (XDG's special folder, which the
// caller reads) when it names an absolute path, else "Downloads" in the home
// folder.
fs::path downloads_folder(const std::optional<fs::path>& special, const fs::path& home);

// The folder a save dialog opens in: the folder of the last save made
// through one in this run while it is still a folder, else the downloads
// folder (made when missing, as for a download), else the home folder;
// never the working directory, whatever it is.
fs::path save_dialog_folder(const std::optional<fs::path>& last_save_folder, const fs::path& downloads,
                            const fs::path& home);

// The suggested name made safe as a plain file name in that folder: its last
// path component, control characters dropped, no leading dots; "download"
// when nothing is left.
std::string download_file_name(std::string_view suggested);

// "name (n).ext" for n > 0 ("archive.tar (1).gz" is not tried: the extension
// is what follows the last dot).
std::string numbered_file_name(const std::string& name, int n);

// A temporary path in `folder` for the download named `name`.
fs::path download_temp_path(const fs::path& folder, const std::string& name);

// Moves the finished temporary file to the first free name in `folder`;
// the file that takes the name is never replaced, even one that appears
// meanwhile. Returns the path it now has.
Result<fs::path> place_download(const fs::path& temp, const fs::path& folder, const std::string& name);

}  // namespace corvid::platform
