/*
 * Turns a page's suggested file name into a plain name, picks the folders for downloads and save
 * dialogs, and moves a finished temporary file into place. A download passes through
 * download_file_name, then download_temp_path beside its target, then place_download.
 * place_download flushes the temporary file and renames it to the first unused numbered name
 * without ever replacing a file.
 */
#include "platform/downloads.h"

#include <fcntl.h>
#include <stdio.h>

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/paths.h"
#include "common/random.h"

namespace corvid::platform {

fs::path downloads_folder(const std::optional<fs::path>& special, const fs::path& home) {
    // Only an absolute special folder is taken, because a relative one would resolve against the
    // working directory.
    if (special && special->is_absolute()) return *special;
    return home / "Downloads";
}

fs::path save_dialog_folder(const std::optional<fs::path>& last_save_folder, const fs::path& downloads,
                            const fs::path& home) {
    std::error_code ec;
    // The error_code overloads make a missing or unreadable folder count as "not a folder" instead
    // of throwing.
    if (last_save_folder && last_save_folder->is_absolute() && fs::is_directory(*last_save_folder, ec))
        return *last_save_folder;
    if (downloads.is_absolute()) {
        // Creation errors are not checked here; the is_directory test that follows decides.
        fs::create_directories(downloads, ec);
        if (fs::is_directory(downloads, ec)) return downloads;
    }
    return home;
}

std::string download_file_name(std::string_view suggested) {
    // Both slash kinds separate components, so "a\\b\\c.txt" gives "c.txt". A trailing slash
    // leaves nothing, which ends as "download".
    if (auto slash = suggested.find_last_of("/\\"); slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
    std::string name;
    for (char c : suggested)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) name += c;
    // Leading dots and spaces are stripped together: ".bashrc" becomes "bashrc", and "..." becomes
    // empty and then "download".
    const auto first = name.find_first_not_of(". ");
    name = first == std::string::npos ? std::string() : name.substr(first);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return name.empty() ? "download" : name;
}

std::string numbered_file_name(const std::string& name, int n) {
    if (n <= 0) return name;
    const auto dot = name.rfind('.');
    // A dot at index 0 does not start an extension, so ".x" with n = 1 gives ".x (1)".
    if (dot == std::string::npos || dot == 0) return fmt::format("{} ({})", name, n);
    return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

fs::path download_temp_path(const fs::path& folder, const std::string& name) {
    // The leading dot hides the file. The random part keeps two downloads with the same name from
    // sharing a temporary file.
    return folder / fmt::format(".{}.{}.part", name, common::random_hex(6));
}

Result<fs::path> place_download(const fs::path& temp, const fs::path& folder, const std::string& name) {
    // On disk before it has its name.
    if (int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    } else {
        return make_error(common::os_error_text(errno));
    }
    // Tries name, "name (1)", up to "name (9999)". RENAME_NOREPLACE checks and moves in one atomic
    // step, so a file that appears meanwhile is never replaced. EEXIST moves on to the next
    // number; any other error stops.
    for (int n = 0; n < 10000; ++n) {
        const fs::path target = folder / numbered_file_name(name, n);
        if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
        if (errno != EEXIST) return make_error(common::os_error_text(errno));
    }
    return make_error("no free name for " + name);
}

}  // namespace corvid::platform
