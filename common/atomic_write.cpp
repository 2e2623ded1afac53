/*
 * Writes files durably: write_all loops over short and interrupted writes, and
 * resolve_write_target follows symbolic links to the real file. atomic_write stats that file,
 * creates a temporary beside it, sets its mode and owner, then writes, fsyncs and closes it. It
 * then runs the optional hook, renames the temporary over the target and fsyncs the folder.
 * FdGuard closes the descriptor on every early return.
 */
#include "common/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/paths.h"

namespace corvid::common {
namespace {

class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    ~FdGuard() { reset(); }
    int get() const { return fd_; }
    // Returns close's result, so a caller can catch a write error that only shows up at close.
    int reset() {
        int rc = 0;
        if (fd_ >= 0) rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

}  // namespace

Result<void> write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            // A write interrupted by a signal is retried; any other error ends the loop with the
            // OS text.
            if (errno == EINTR) continue;
            return make_error(os_error_text(errno));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

fs::path resolve_write_target(const fs::path& path) {
    fs::path current = path;
    // At most 40 hops, so a link loop ends at wherever it stopped. A relative link resolves
    // against the link's own folder: "dir/a" pointing to "b" becomes "dir/b". A missing final
    // target is not a symlink and is returned as it is.
    for (int depth = 0; depth < 40; ++depth) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(current, ec))) return current;
        fs::path link = fs::read_symlink(current, ec);
        if (ec) return current;
        current = link.is_absolute() ? link : current.parent_path() / link;
    }
    return current;
}

Result<void> atomic_write(const fs::path& path, std::string_view bytes, const AtomicWriteOptions& options) {
    const fs::path target = resolve_write_target(path);
    fs::path dir = target.parent_path();
    // A bare file name has no parent, so "." keeps the temporary and the folder sync in the
    // working folder.
    if (dir.empty()) dir = ".";

    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode)) return make_error(os_error_text(EISDIR));

    fs::path temp;
    int raw_fd;
    if (options.temp_name) {
        temp = dir / *options.temp_name;
        ::unlink(temp.c_str());  // a stale temporary from an earlier crash
        raw_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } else {
        // mkostemp replaces the XXXXXX. The hidden temporary lies in the target's folder, so the
        // rename stays within one filesystem.
        std::string pattern = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
        raw_fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        temp = pattern;
    }
    if (raw_fd < 0) return make_error(os_error_text(errno));
    FdGuard fd(raw_fd);

    auto fail = [&](int err) -> Result<void> {
        fd.reset();
        ::unlink(temp.c_str());
        return make_error(os_error_text(err));
    };

    mode_t mode = exists ? (existing.st_mode & 07777) : options.new_file_mode;
    if (options.mode) {
        mode = *options.mode;
    } else if (!exists) {
        // umask can only be read by setting it, so it is set and then restored. For example, 0644
        // under umask 077 becomes 0600.
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode &= ~mask;
    }
    if (::fchmod(fd.get(), mode) != 0) return fail(errno);
    if (exists && (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid())) {
        // Keeping the owner only works with the right to do so; otherwise the
        // file becomes ours, as any editor's save would make it.
        (void)::fchown(fd.get(), existing.st_uid, existing.st_gid);
    }
    if (auto written = write_all(fd.get(), bytes); !written) {
        fd.reset();
        ::unlink(temp.c_str());
        return written;
    }
    // Syncing before the rename ensures the target is never replaced by a file whose data is not
    // yet on disk.
    if (::fsync(fd.get()) != 0) return fail(errno);
    if (fd.reset() != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return make_error(os_error_text(err));
    }
    // When the hook refuses, the completed temporary is left in place.
    if (options.before_rename && !options.before_rename(temp)) {
        return make_error("write abandoned before the rename");
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return make_error(os_error_text(err));
    }
    // Syncing the folder makes the rename itself durable. Failures here are ignored because the
    // target has already been replaced.
    int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return {};
}

}  // namespace corvid::common
