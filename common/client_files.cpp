#include "common/client_files.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <map>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "common/atomic_write.h"
#include "common/client_config.h"
#include "common/paths.h"
#include "common/text.h"

namespace corvid::client_files {

namespace {

using namespace std::chrono_literals;

// The basis the lock files' names have always been made with (not FNV's
// own): a build and the one before it lock a file under one name.
constexpr std::uint64_t lock_name_basis = 1469598103934665603ull;

int open_lock_file(const fs::path& key) {
    auto dir = common::app_data_dir();
    if (!dir) return -1;
    const fs::path locks = *dir / "locks";
    if (!common::create_private_dirs(locks)) return -1;
    const fs::path file = locks / fmt::format("{:016x}.lock", common::fnv1a(key.string(), lock_name_basis));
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

// A read lease on a file (the client's file, just before ours takes its
// place): the kernel grants one only while no one holds the file open to
// write, and a writer that opens it while the lease is held waits for its
// release and breaks it. So a client writing in place can neither be under
// way while the file is checked nor slip its bytes into the file once ours
// has replaced it without our knowing, in time to put its file back first.
// Leases are not to be had for another owner's file or on some file
// systems; the rewrite then goes without.
class ReadLease {
public:
    enum class Taken { held, writer, unavailable };

    Taken take(const fs::path& path) {
        release();
        fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (fd_.get() < 0) return Taken::unavailable;
        // A lease's holder is told of a break by a signal, SIGIO unless
        // another is set, and SIGIO ends a process: SIGURG is ignored
        // unless handled, and no owner gets none at all.
        if (::fcntl(fd_.get(), F_SETSIG, SIGURG) != 0) {
            fd_.reset();
            return Taken::unavailable;
        }
        if (::fcntl(fd_.get(), F_SETLEASE, F_RDLCK) == 0) {
            (void)::fcntl(fd_.get(), F_SETOWN, 0);
            return Taken::held;
        }
        const bool writer = errno == EAGAIN;
        fd_.reset();
        return writer ? Taken::writer : Taken::unavailable;
    }
    bool held() const { return fd_.get() >= 0; }
    // A writer has opened the file since the lease was taken.
    bool broken() const { return held() && ::fcntl(fd_.get(), F_GETLEASE) != F_RDLCK; }
    void release() {
        if (!held()) return;
        (void)::fcntl(fd_.get(), F_SETLEASE, F_UNLCK);
        fd_.reset();
    }
    ~ReadLease() { release(); }

private:
    Fd fd_;
};

// Waits (at most until `until`) for a writer of the file to close it.
// A writer's close wakes it at once (inotify); it looks again every
// millisecond all the same.
void wait_for_writer(const fs::path& path, std::chrono::steady_clock::time_point until) {
    Fd closes(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (closes.get() >= 0 && ::inotify_add_watch(closes.get(), path.c_str(), IN_CLOSE_WRITE) < 0) closes.reset();
    ReadLease probe;
    for (;;) {
        const auto taken = probe.take(path);
        if (taken != ReadLease::Taken::writer) return;
        probe.release();
        if (std::chrono::steady_clock::now() >= until) return;
        if (closes.get() < 0) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        pollfd ready{closes.get(), POLLIN, 0};
        (void)::poll(&ready, 1, 1);
        char events[4096];
        while (::read(closes.get(), events, sizeof events) > 0) {
        }
    }
}

// Reads a file once no one holds it open to write (or `wait` is over).
Result<std::string> read_settled(const fs::path& path, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    ReadLease lease;
    for (;;) {
        const auto taken = lease.take(path);
        if (taken == ReadLease::Taken::held) {
            auto text = client_config::read_config_file(path);
            if (!lease.broken()) return text;
        }
        lease.release();
        if (taken == ReadLease::Taken::unavailable || std::chrono::steady_clock::now() >= until) break;
        wait_for_writer(path, until);
    }
    return client_config::read_config_file(path);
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

namespace {

Error write_failure(const RewriteOptions& options, std::string_view text) {
    return make_error(fmt::format(fmt::runtime(options.write_failure_form), text));
}

std::string kept_changing(const fs::path& path, int tries) {
    return fmt::format("{} kept changing while Corvid rewrote it ({} tries)", path.string(), tries);
}

// One read-modify-write under the caller's lock; whether ours was put in
// the file's place.
Result<bool> rewrite_once(const fs::path& path, const fs::path& target, const ChangeFn& change,
                          const RewriteOptions& options) {
    auto failed = [&](std::string_view text) -> Result<bool> { return write_failure(options, text); };
    bool wrote = false;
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
    std::optional<std::chrono::steady_clock::time_point> writers_until;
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
        const Result<std::string> base = displaced ? read_settled(displaced->file.path, options.writer_wait) : current;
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
            return wrote;
        }
        if (current && *current == *made.text) {
            displaced.reset();
            return wrote;
        }
        // A swap would trade places with a folder too.
        if (struct stat st{}; ::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return failed(common::os_error_text(EISDIR));
        if (tries >= options.attempts) return failed(kept_changing(path, tries));
        ++tries;

        // The first try syncs before the swap, so that a crash leaves the
        // old file or the new one. A file its client is rewriting just now
        // gets a short window instead (a sync takes milliseconds, a busy
        // client writes more often): synced right after the swap.
        const bool sync_first = tries == 1;
        Temp temp;
        if (auto written = write_temp(temp, target, *made.text, made.mode, options.new_file_mode, sync_first); !written)
            return failed(written.error());
        // The client's file is leased from its check until ours has taken
        // its place, where leases are to be had: a client writing it in
        // place just now is waited for (`writer_wait` in all) and read
        // again; one that keeps it open longer is gone on without.
        ReadLease lease;
        if (lease.take(target) == ReadLease::Taken::writer) {
            const auto now = std::chrono::steady_clock::now();
            if (!writers_until) writers_until = now + options.writer_wait;
            if (now < *writers_until) {
                wait_for_writer(target, *writers_until);
                --tries;
                continue;
            }
        }
        if (!same_read(client_config::read_config_file(target), current)) continue;
        int error = 0;
        const Swap swap = swap_into_place(temp.path, target, &error);
        if (swap == Swap::failed) return failed(common::os_error_text(error));
        wrote = true;
        // Ours is in place. Synced once it is known to stay there: the
        // check of what it replaced comes first, as soon as can be.
        auto settle = [&] {
            if (!sync_first) (void)::fsync(temp.fd.get());
            temp.fd.reset();
            sync_dir(target);
        };
        if (swap == Swap::renamed) {
            lease.release();
            settle();
            temp.keep();
            return true;
        }
        // A client that opened its file to write since the check waits on
        // the lease: its file goes back in place before it may write.
        const bool put_back = lease.broken();
        // What the swap replaced is at the temporary name now.
        const Result<std::string> replaced =
            put_back ? Result<std::string>(make_error("being written")) : read_settled(temp.path, options.writer_wait);
        if (!put_back && same_read(replaced, current)) {
            lease.release();
            settle();
            return true;  // `temp` removes it
        }
        // A client's write landed in the file ours replaced. It goes back in
        // its place at once (one more swap), so that the client finds ours
        // without its write for as short a time as can be, and the next try
        // builds on it.
        if (::renameat2(AT_FDCWD, temp.path.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
            lease.release();
            temp.fd.reset();  // ours is no longer written to
            // What came back is ours, unless the client wrote over ours
            // meanwhile: that version is newer still and takes the place.
            auto back = read_settled(temp.path, options.writer_wait);
            if (!(back && *back == *made.text))
                (void)::renameat2(AT_FDCWD, temp.path.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE);
            sync_dir(target);
            continue;  // `temp` removes what is left at its name
        }
        settle();
        lease.release();
        auto next = std::make_unique<Displaced>();
        next->file.path = std::exchange(temp.path, {});
        next->ours = std::move(*made.text);
        displaced = std::move(next);
    }
}

// Watches the file for `watch_for` after our write: false once whole
// versions of it without the change have been read for `away_for` (a
// careful client's own swap over ours shows without it until the client
// builds on ours again), or when the one there at the end does not show
// it. Each change to the folder wakes it, and it looks every few
// milliseconds all the same.
bool change_stays(const fs::path& target, const HoldsFn& holds, std::chrono::milliseconds watch_for,
                  std::chrono::milliseconds writer_wait) {
    constexpr auto away_for = 20ms;
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    Fd events(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (events.get() >= 0 &&
        ::inotify_add_watch(events.get(), dir.c_str(), IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_CREATE) < 0)
        events.reset();
    const auto until = std::chrono::steady_clock::now() + watch_for;
    // Since when the versions read have been without the change, if they are.
    bool away = false;
    std::chrono::steady_clock::time_point away_since{};
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (auto text = client_config::read_config_file(target)) {
            const auto held = holds(*text);
            if (held && *held) {
                away = false;
            } else if (held) {
                if (!away) away_since = now;
                away = true;
                if (now - away_since >= away_for) return false;
            }
        }
        if (now >= until && !away) break;
        if (events.get() < 0) {
            std::this_thread::sleep_for(2ms);
            continue;
        }
        pollfd ready{events.get(), POLLIN, 0};
        (void)::poll(&ready, 1, 2);
        char buffer[4096];
        while (::read(events.get(), buffer, sizeof buffer) > 0) {
        }
    }
    auto last = read_settled(target, writer_wait);
    if (!last) return false;
    auto held = holds(*last);
    return held && *held;
}

}  // namespace

Result<void> rewrite_config_file(const fs::path& path, const ChangeFn& change, const RewriteOptions& options) {
    auto lock = lock_config_file(path);
    const fs::path target = common::resolve_write_target(path);
    // Made again, the change leaves a file that holds it as it is: a
    // client may have built on ours again meanwhile.
    const ChangeFn again = [&](const Result<std::string>& current) {
        if (current && options.holds(*current) == std::optional<bool>(true)) return Change::keep();
        return change(current);
    };
    for (int round = 1;; ++round) {
        auto wrote = rewrite_once(path, target, round == 1 ? change : again, options);
        if (!wrote) return make_error(wrote.error());
        // A file that held the change before we came is left at that.
        if (!options.holds || (!*wrote && round == 1)) return {};
        if (change_stays(target, options.holds, options.watch_for, options.writer_wait)) return {};
        if (round >= options.rounds) return write_failure(options, kept_changing(path, round));
    }
}

std::string pretty_json(const nlohmann::json& document) {
    // nlohmann's default object keeps its members sorted by key, and its
    // dump(2) is exactly the form the clients' files are rewritten in.
    return document.dump(2);
}

}  // namespace corvid::client_files
