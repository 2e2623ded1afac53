#include "client_files/client_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "common/atomic_write.h"
#include "common/client_config.h"
#include "common/paths.h"

namespace corvid::client_files {

namespace {

using namespace std::chrono_literals;

// FNV-1a: a lock file's name from the path it stands for, the same in
// every process.
std::uint64_t path_hash(const std::string& text) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

int open_lock_file(const fs::path& key) {
    auto dir = common::app_data_dir();
    if (!dir) return -1;
    const fs::path locks = *dir / "locks";
    if (!common::create_private_dirs(locks)) return -1;
    const fs::path file = locks / fmt::format("{:016x}.lock", path_hash(key.string()));
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        ::close(fd);
        return -1;
    }
    return fd;
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int reset(int next = -1) {
        int rc = 0;
        if (fd_ >= 0) rc = ::close(fd_);
        fd_ = next;
        return rc;
    }

private:
    int fd_;
};

bool same_read(const Result<std::string>& a, const Result<std::string>& b) {
    if (a.ok() != b.ok()) return false;
    return a ? *a == *b : a.error() == b.error();
}

// A temporary file beside the target holding `bytes` with the target's
// mode and owner; synced when `sync` (else by the caller once it has
// taken the file's place).
struct Temp {
    fs::path path;
    Fd fd;
    ~Temp() {
        if (!path.empty()) ::unlink(path.c_str());
    }
    void keep() { path.clear(); }
};

Result<void> write_temp(Temp& temp, const fs::path& target, std::string_view bytes, std::optional<mode_t> mode,
                        mode_t new_file_mode, bool sync) {
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    std::string pattern = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
    int raw = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (raw < 0) return make_error(common::os_error_text(errno));
    temp.path = pattern;
    temp.fd.reset(raw);
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    mode_t m = exists ? (existing.st_mode & 07777) : new_file_mode;
    if (mode) {
        m = *mode;
    } else if (!exists) {
        mode_t mask = ::umask(0);
        ::umask(mask);
        m &= ~mask;
    }
    if (::fchmod(raw, m) != 0) return make_error(common::os_error_text(errno));
    if (exists && (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()))
        (void)::fchown(raw, existing.st_uid, existing.st_gid);
    if (auto written = common::write_all(raw, bytes); !written) return written;
    if (sync && ::fsync(raw) != 0) return make_error(common::os_error_text(errno));
    return {};
}

enum class Swap { swapped, renamed, failed };

// Puts `from` in the place of `to`: swapped where the file system can (the
// replaced file is then at `from`), else renamed over it.
Swap swap_into_place(const fs::path& from, const fs::path& to, int* error) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) return Swap::swapped;
    // No such file to swap with, or a file system without the swap.
    if (errno != ENOENT && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        *error = errno;
        return Swap::failed;
    }
    if (::rename(from.c_str(), to.c_str()) == 0) return Swap::renamed;
    *error = errno;
    return Swap::failed;
}

void sync_dir(const fs::path& target) {
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

FileLock::FileLock(std::unique_lock<std::mutex> in_process, int fd) : in_process_(std::move(in_process)), fd_(fd) {}

FileLock::~FileLock() {
    // Closing the descriptor drops the flock, before the mutex lets the
    // next thread of ours take it again.
    if (fd_ >= 0) ::close(fd_);
}

FileLock::FileLock(FileLock&& other) noexcept
    : in_process_(std::move(other.in_process_)), fd_(std::exchange(other.fd_, -1)) {}

FileLock lock_config_file(const fs::path& path) {
    static std::mutex table_mutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::error_code ec;
    fs::path key = fs::weakly_canonical(common::resolve_write_target(path), ec);
    if (ec) key = path;
    std::mutex* m;
    {
        std::lock_guard guard(table_mutex);
        auto& slot = locks[key.string()];
        if (!slot) slot = std::make_unique<std::mutex>();
        m = slot.get();
    }
    std::unique_lock in_process(*m);
    return FileLock(std::move(in_process), open_lock_file(key));
}

Result<void> rewrite_config_file(const fs::path& path, const ChangeFn& change, const RewriteOptions& options) {
    auto lock = lock_config_file(path);
    const fs::path target = common::resolve_write_target(path);
    auto failed = [&](std::string text) -> Result<void> {
        return make_error(fmt::format(fmt::runtime(options.write_failure_form), text));
    };
    const auto unreadable_until = std::chrono::steady_clock::now() + options.unreadable_for;
    auto pause = 2ms;

    // After a swap that handed back a client's write: that file (kept at
    // its temporary name) and what we put in its place. While the file
    // still holds ours, the client's version is what the change builds on.
    struct Displaced {
        Temp file;
        std::string ours;
    };
    std::unique_ptr<Displaced> displaced;
    // Put back what the client wrote, when ours still stands over it: a
    // change that cannot be made to the client's version leaves it as the
    // client wrote it.
    auto give_back = [&] {
        if (!displaced) return;
        auto now = client_config::read_config_file(target);
        if (now && *now == displaced->ours && ::rename(displaced->file.path.c_str(), target.c_str()) == 0) {
            displaced->file.keep();
            sync_dir(target);
        }
        displaced.reset();
    };

    for (int tries = 0;;) {
        const Result<std::string> current = client_config::read_config_file(target);
        if (displaced && !(current && *current == displaced->ours)) displaced.reset();  // the client wrote since
        const Result<std::string> base = displaced ? client_config::read_config_file(displaced->file.path) : current;
        Change made = change(base);
        if (made.unreadable) {
            if (std::chrono::steady_clock::now() < unreadable_until) {
                std::this_thread::sleep_for(pause);
                pause = std::min<std::chrono::milliseconds>(pause * 2, 20ms);
                continue;
            }
            if (!made.otherwise) {
                give_back();
                return make_error(made.error.value_or("the file does not parse"));
            }
            made = Change::write(std::move(*made.otherwise), made.mode);
        }
        if (made.error) {
            give_back();
            return make_error(*made.error);
        }
        if (!made.text) {
            give_back();
            return {};
        }
        if (current && *current == *made.text) {
            displaced.reset();
            return {};
        }
        // A swap would trade places with a folder too.
        if (struct stat st{}; ::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return failed(common::os_error_text(EISDIR));
        if (tries >= options.attempts)
            return failed(fmt::format("{} kept changing while Corvid rewrote it ({} tries)", path.string(), tries));
        ++tries;

        // The first try syncs before the swap, so that a crash leaves the
        // old file or the new one. A file its client is rewriting just now
        // gets a short window instead (a sync takes milliseconds, a busy
        // client writes more often): synced right after the swap.
        const bool sync_first = tries == 1;
        Temp temp;
        if (auto written = write_temp(temp, target, *made.text, made.mode, options.new_file_mode, sync_first); !written)
            return failed(written.error());
        if (!same_read(client_config::read_config_file(target), current)) continue;
        int error = 0;
        const Swap swap = swap_into_place(temp.path, target, &error);
        if (swap == Swap::failed) return failed(common::os_error_text(error));
        if (!sync_first) (void)::fsync(temp.fd.get());
        temp.fd.reset();
        sync_dir(target);
        if (swap == Swap::renamed) {
            temp.keep();
            return {};
        }
        // What the swap replaced is at the temporary name now.
        auto replaced = client_config::read_config_file(temp.path);
        if (same_read(replaced, current)) return {};  // `temp` removes it
        auto next = std::make_unique<Displaced>();
        next->file.path = std::exchange(temp.path, {});
        next->ours = std::move(*made.text);
        displaced = std::move(next);
    }
}

std::string pretty_json(const nlohmann::json& document) {
    // nlohmann's default object keeps its members sorted by key, and its
    // dump(2) is exactly the form the clients' files are rewritten in.
    return document.dump(2);
}

}  // namespace corvid::client_files
