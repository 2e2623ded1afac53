#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "common/result.h"

namespace corvid::common {

namespace fs = std::filesystem;

struct AtomicWriteOptions {
    // Mode of a file that does not exist yet; an existing file keeps its own.
    mode_t new_file_mode = 0644;
    // When set, the file gets exactly this mode, also when it existed with
    // another one (files that must stay private to their owner).
    std::optional<mode_t> mode;
    // A fixed name for the temporary file (such as "config.json.tmp") in
    // place of a unique one. It lies beside the real file.
    std::optional<std::string> temp_name;
    // Called after the temporary file is complete and synced, just before
    // the rename; returning false abandons the write (tests use it to stand
    // for a crash at that point).
    std::function<bool(const fs::path& temp)> before_rename;
};

// Replaces the file's content as one step: a temporary file in the same
// folder is written, synced and renamed over the target, and the folder is
// synced. A symbolic link is followed, so the link stays and its target gets
// the new content. The target's mode (and, where we may, its owner) is kept.
// Errors are OS texts "{} (os error {})"; the target is untouched by a
// failed write.
Result<void> atomic_write(const fs::path& path, std::string_view bytes, const AtomicWriteOptions& options = {});

// Writes all of `bytes` to the descriptor: short writes are continued and
// interrupted ones retried. The error is the OS text "{} (os error {})".
Result<void> write_all(int fd, std::string_view bytes);

// The real file a path names: symbolic links followed, also when the final
// target does not exist yet.
fs::path resolve_write_target(const fs::path& path);

}  // namespace corvid::common
