#pragma once

// The update artefact: corvid-<version>-linux-x86_64.tar.gz with one top
// folder corvid-<version>/ holding corvid, corvid-sidecar and share/.

#include <filesystem>
#include <string>

#include "common/result.h"

namespace corvid::updater {

// "corvid <version> linux-x86_64", the trusted comment of its signature.
std::string artefact_trusted_comment(const std::string& version);

// "corvid-<version>", the archive's one top folder.
std::string artefact_top_folder(const std::string& version);

// Unpacks the archive into `into` (an empty folder) and answers the path of
// its top folder, which must be `top`. Only regular files and folders, with
// relative paths under `top` and no "..": links, devices and anything else
// refuse the whole archive. Files get mode 0755 when the archive marks them
// executable, else 0644; folders 0755. Both executables must be there.
Result<std::filesystem::path> unpack_artefact(const std::filesystem::path& archive, const std::filesystem::path& into,
                                              const std::string& top);

}  // namespace corvid::updater
