#pragma once

// The per-user installation that updates itself: an install root R holding
// R/versions/<version>/ (corvid, corvid-sidecar, share/) and the symbolic
// link R/current → versions/<version>. Programs and entries that must
// survive an update name R/current/…, never a version's folder.

#include <filesystem>
#include <optional>
#include <string>

namespace corvid::common {

struct InstalledVersion {
    std::filesystem::path root;  // R
    std::string version;         // the folder's name under R/versions
};

// When `file` (a real path, as /proc/self/exe gives it) is
// R/versions/<v>/<name> and R/current points at that folder: R and v.
std::optional<InstalledVersion> installed_version_of(const std::filesystem::path& file);

// R/current/<name> for such a file, else the file itself.
std::filesystem::path stable_path_of(const std::filesystem::path& file);

}  // namespace corvid::common
