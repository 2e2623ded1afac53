/*
 * Recognizes a file that sits in the version folder that R/current points at, and maps it to the
 * matching path under R/current so that the path survives updates. stable_path_of builds on
 * installed_version_of and falls back to the file itself.
 */
#include "common/install_layout.h"

#include <system_error>

namespace corvid::common {
namespace fs = std::filesystem;

std::optional<InstalledVersion> installed_version_of(const fs::path& file) {
    const fs::path folder = file.parent_path();
    const fs::path versions = folder.parent_path();
    if (file.filename().empty() || versions.filename() != "versions") return std::nullopt;
    const fs::path root = versions.parent_path();
    std::error_code ec;
    // A missing link, or a plain folder named current, means the layout is not the self-updating
    // one.
    if (!fs::is_symlink(root / "current", ec)) return std::nullopt;
    const fs::path current = fs::canonical(root / "current", ec);
    if (ec) return std::nullopt;
    const fs::path here = fs::canonical(folder, ec);
    // Both paths are resolved, so a relative or an absolute link compares equal to the folder it
    // names. A file in any other version folder gives nothing.
    if (ec || current != here) return std::nullopt;
    return InstalledVersion{root, folder.filename().string()};
}

fs::path stable_path_of(const fs::path& file) {
    auto installed = installed_version_of(file);
    if (!installed) return file;
    return installed->root / "current" / file.filename();
}

}  // namespace corvid::common
