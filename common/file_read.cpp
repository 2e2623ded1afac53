/*
 * Opens the path once, checks what it is and how large it shows itself through fstat when the
 * rules ask, then reads it in 64 KiB chunks until end of file, counting against max_bytes as it
 * goes. read_utf8_file adds an encoding check on top of that result.
 */
#include "common/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/paths.h"
#include "common/text.h"

namespace corvid::common {

namespace {

// Closes the descriptor on every return; a negative value means there is none to close.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

Result<std::string> read_whole_file(const std::filesystem::path& path, const FileReadRules& rules) {
    const bool regular_only = !rules.not_regular_text.empty();
    // Only a limit other than the maximum needs the size from fstat; with default rules no stat is
    // made at all.
    const bool bounded = rules.max_bytes != std::numeric_limits<std::uintmax_t>::max();
    // Without O_NONBLOCK the open of a FIFO waits for a writer, and anyone
    // who can write to a shared project folder can put one there.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (regular_only ? O_NONBLOCK | O_NOCTTY : 0)));
    if (fd.get() < 0) {
        const int err = errno;
        // A socket cannot be opened at all; it is no file either.
        struct stat st {};
        // Opening a socket fails, so stat tells it apart from a missing file; a folder keeps the
        // system's own error.
        if (regular_only && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
            return make_error(std::string(rules.not_regular_text));
        return make_error(os_error_text(err));
    }
    std::string bytes;
    if (regular_only || bounded) {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return make_error(os_error_text(errno));
        if (regular_only) {
            // A folder opens read-only without error, so "Is a directory" is reported here instead
            // of at the first read.
            if (S_ISDIR(st.st_mode)) return make_error(os_error_text(EISDIR));
            if (!S_ISREG(st.st_mode)) return make_error(std::string(rules.not_regular_text));
        }
        const auto size = static_cast<std::uintmax_t>(st.st_size);
        if (size > rules.max_bytes) return make_error(rules.too_large_text(size));
        // Reserves by the size shown, which the file may outgrow or shrink from before it is read.
        bytes.reserve(static_cast<std::size_t>(size));
    }
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_error(os_error_text(errno));
        }
        if (n == 0) break;
        // The total is checked before appending. With max_bytes 10, 8 held and 4 read, 12 is
        // refused, so at most 10 bytes are ever kept.
        const std::uintmax_t held = bytes.size() + static_cast<std::size_t>(n);
        if (held > rules.max_bytes) return make_error(rules.too_large_text(held));
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

Result<std::string> read_utf8_file(const std::filesystem::path& path, const FileReadRules& rules) {
    auto bytes = read_whole_file(path, rules);
    if (!bytes) return make_error(bytes.error());
    // The bytes are read whole first, so a file that is not UTF-8 fails only after all of it is in
    // memory.
    if (!utf8_valid(*bytes)) return make_error(std::string(not_utf8_text));
    return bytes;
}

}  // namespace corvid::common
