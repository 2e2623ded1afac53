#include "common/process.h"

#include "common/pidfd.h"
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "common/atomic_write.h"
#include "common/paths.h"
#include "common/proc_table.h"

extern char** environ;

namespace corvid::common {

std::vector<std::string> environment_of(const Command& command) {
    std::map<std::string, std::string> overrides;
    for (const auto& [k, v] : command.env) overrides[k] = v;
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        std::string key(entry.substr(0, eq));
        if (overrides.count(key)) continue;
        bool dropped = false;
        for (const auto& prefix : command.drop_env_prefixes) dropped = dropped || key.rfind(prefix, 0) == 0;
        if (dropped) continue;
        env.emplace_back(entry);
    }
    for (const auto& [k, v] : command.env) {
        auto it = overrides.find(k);
        if (it == overrides.end()) continue;  // a repeated key: the last one counts, once
        env.push_back(k + "=" + it->second);
        overrides.erase(it);
    }
    return env;
}

namespace {

// A command's argument and environment vectors as exec takes them. The
// pointers point into the strings beside them, so it stays where it is made.
struct ExecVectors {
    explicit ExecVectors(const Command& command) : env_(environment_of(command)) {
        args_.push_back(command.program);
        args_.insert(args_.end(), command.args.begin(), command.args.end());
        for (auto& a : args_) argv_.push_back(a.data());
        argv_.push_back(nullptr);
        for (auto& e : env_) envp_.push_back(e.data());
        envp_.push_back(nullptr);
    }
    ExecVectors(const ExecVectors&) = delete;
    ExecVectors& operator=(const ExecVectors&) = delete;

    char* const* argv() const { return argv_.data(); }
    char* const* envp() const { return envp_.data(); }

private:
    std::vector<std::string> args_;
    std::vector<std::string> env_;
    std::vector<char*> argv_;
    std::vector<char*> envp_;
};

constexpr std::size_t max_collected_bytes = 64u << 20;
// After the child has ended, its pipes are drained for this long at most: a
// grandchild that inherited them may keep them open for ever.
constexpr auto drain_after_exit = std::chrono::milliseconds(200);

void ignore_sigpipe_once() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

struct RawChild {
    pid_t pid = -1;
    int pidfd = -1;
    int in = -1;  // our end of the child's standard input (-1 for /dev/null)
    int out = -1;
    int err = -1;
};

// Starts the program: never through a shell, signals at their defaults and
// unblocked, nothing beyond descriptors 0-2 inherited. With `std_fds` those
// become the child's 0-2; without, it shares ours. Returns an errno value.
int start_process(const Command& command, const int* std_fds, bool new_group, pid_t& pid) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (std_fds != nullptr)
        for (int i = 0; i < 3; ++i) posix_spawn_file_actions_adddup2(&actions, std_fds[i], i);
    // Whatever the rest of the program (GTK, WebKit, sockets) has open
    // without close-on-exec stays with us.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (command.cwd) posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (new_group) {
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    const ExecVectors exec(command);

    const bool search_path = command.program.find('/') == std::string::npos;
    int rc = search_path ? ::posix_spawnp(&pid, command.program.c_str(), &actions, &attr, exec.argv(), exec.envp())
                         : ::posix_spawn(&pid, command.program.c_str(), &actions, &attr, exec.argv(), exec.envp());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc;
}

// The program's path as posix_spawnp would find it: a name without a slash
// is looked up on our PATH. Returns an errno value (0 when found).
int resolve_program(const std::string& program, std::string& path) {
    if (program.find('/') != std::string::npos) {
        path = program;
        return 0;
    }
    const char* env_path = std::getenv("PATH");
    std::string_view dirs = env_path != nullptr ? env_path : "/bin:/usr/bin";
    int error = ENOENT;
    for (;;) {
        const auto colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) {
                path = std::move(candidate);
                return 0;
            }
            error = EACCES;
        }
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return error;
}

// Every child we keep is forked on this one thread, which lives as long as
// the process: a child's parent-death signal is sent when the *thread* that
// forked it ends, and the pool's or a caller's thread may end long before
// the process does.
int on_spawner_thread(std::function<int()> start) {
    struct Spawner {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<std::packaged_task<int()>> queue;
    };
    static Spawner* spawner = [] {
        auto* s = new Spawner;  // never destroyed: it must outlive every caller
        std::thread([s] {
            for (;;) {
                std::packaged_task<int()> task;
                {
                    std::unique_lock lock(s->mutex);
                    s->cv.wait(lock, [&] { return !s->queue.empty(); });
                    task = std::move(s->queue.front());
                    s->queue.pop_front();
                }
                task();
            }
        }).detach();
        return s;
    }();
    std::packaged_task<int()> task(std::move(start));
    auto done = task.get_future();
    {
        std::lock_guard lock(spawner->mutex);
        spawner->queue.push_back(std::move(task));
    }
    spawner->cv.notify_one();
    return done.get();
}

// Starts a child of ours as start_process does (new process group, the
// given descriptors as 0-2 and nothing else, signals at their defaults),
// and gives it SIGTERM when we end, however we end: no child outlives us
// unless its command asks to. Returns an errno value.
int start_owned_process(const Command& command, const int std_fds[3], pid_t& pid) {
    const bool death_signal = !command.outlive_parent;
    const int pass_fd = command.pass_fd;
    std::string path;
    if (int err = resolve_program(command.program, path); err != 0) return err;
    const ExecVectors exec(command);
    const char* cwd = command.cwd ? command.cwd->c_str() : nullptr;

    return on_spawner_thread([&]() -> int {
        // The child tells why it could not start through this pipe; a
        // successful exec closes it.
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) return errno;
        for (int& fd : report) {
            if (fd >= 3) continue;
            const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
            ::close(fd);
            fd = moved;
        }
        if (report[0] < 0 || report[1] < 0) {
            const int err = errno;
            close_fd(report[0]);
            close_fd(report[1]);
            return err;
        }
        const pid_t parent = ::getpid();
        const pid_t child = ::fork();
        if (child < 0) {
            const int err = errno;
            close_fd(report[0]);
            close_fd(report[1]);
            return err;
        }
        if (child == 0) {
            // Only async-signal-safe calls from here on.
            auto fail = [&](int err) {
                (void)!::write(report[1], &err, sizeof err);
                ::_exit(127);
            };
            if (death_signal) {
                if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail(errno);
                if (::getppid() != parent) ::_exit(127);  // we ended before the signal was set
            }
            if (::setpgid(0, 0) != 0) fail(errno);
            // Copied above 0-2 first: the moves below may land on it.
            const int passed = pass_fd < 0 ? -1 : ::fcntl(pass_fd, F_DUPFD_CLOEXEC, 3);
            if (pass_fd >= 0 && passed < 0) fail(errno);
            int high[3];
            for (int i = 0; i < 3; ++i)
                if ((high[i] = ::fcntl(std_fds[i], F_DUPFD_CLOEXEC, 3)) < 0) fail(errno);
            for (int i = 0; i < 3; ++i)
                if (::dup2(high[i], i) < 0) fail(errno);
            // Whatever the rest of the program (GTK, WebKit, sockets) has
            // open without close-on-exec stays with us.
            if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
                for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            }
            if (passed >= 0) {
                if (passed != 3 && ::dup2(passed, 3) < 0) fail(errno);
                if (::fcntl(3, F_SETFD, 0) != 0) fail(errno);
            }
            if (cwd != nullptr && ::chdir(cwd) != 0) fail(errno);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            ::sigaction(SIGPIPE, &dfl, nullptr);
            ::execve(path.c_str(), exec.argv(), exec.envp());
            fail(errno);
        }
        close_fd(report[1]);
        int err = 0;
        ssize_t got;
        while ((got = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
        }
        close_fd(report[0]);
        if (got == static_cast<ssize_t>(sizeof err)) {
            while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
            return err;
        }
        pid = child;
        return 0;
    });
}

Result<RawChild> spawn_raw(const Command& command, bool stdin_pipe) {
    ignore_sigpipe_once();
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    auto close_all = [&] {
        for (int* p : {in, out, err}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
    };
    if (stdin_pipe) {
        if (::pipe2(in, O_CLOEXEC) != 0) return make_error(os_error_text(errno));
    } else {
        in[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (in[0] < 0) return make_error(os_error_text(errno));
    }
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        int e = errno;
        close_all();
        return make_error(os_error_text(e));
    }

    const int std_fds[3] = {in[0], out[1], err[1]};
    pid_t pid = -1;
    int rc = start_owned_process(command, std_fds, pid);
    if (rc != 0) {
        close_all();
        return make_error(os_error_text(rc));
    }

    RawChild child;
    child.pid = pid;
    child.pidfd = pidfd_open(pid);
    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(err[1]);
    child.in = in[1];
    child.out = out[0];
    child.err = err[0];
    if (child.pidfd < 0) {
        // Without a pidfd we cannot watch the child safely: end it.
        int e = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        close_fd(child.in);
        close_fd(child.out);
        close_fd(child.err);
        return make_error(os_error_text(e));
    }
    return child;
}

void status_from(const siginfo_t& info, std::optional<int>& code, std::optional<int>& sig) {
    if (info.si_code == CLD_EXITED)
        code = info.si_status;
    else
        sig = info.si_status;
}

// Splits a stream into lines: "\n" ends a line, a "\r" before it is
// dropped. A line longer than the bound is cut into pieces of the bound,
// or, when refused, is told of once (as soon as it passes the bound) and
// dropped up to its end.
class LineSplitter {
public:
    LineSplitter(std::size_t max_line, bool refuse) : max_(max_line == 0 ? 1 : max_line), refuse_(refuse) {}

    template <class Emit, class TooLong>
    void feed(std::string_view data, Emit&& emit, TooLong&& too_long) {
        while (!data.empty()) {
            const auto nl = data.find('\n');
            std::string_view part = data.substr(0, nl);
            if (!dropping_) {
                if (refuse_) {
                    if (buffer_.size() + part.size() > max_) {
                        buffer_.clear();
                        buffer_.shrink_to_fit();
                        dropping_ = true;
                        too_long();
                    } else {
                        buffer_.append(part);
                    }
                } else {
                    while (buffer_.size() + part.size() >= max_) {
                        const std::size_t take = max_ - buffer_.size();
                        buffer_.append(part.substr(0, take));
                        part.remove_prefix(take);
                        flush(emit);
                    }
                    buffer_.append(part);
                }
            }
            if (nl == std::string_view::npos) break;
            if (dropping_)
                dropping_ = false;
            else
                flush(emit);
            data.remove_prefix(nl + 1);
        }
    }
    template <class Emit>
    void finish(Emit&& emit) {
        if (!buffer_.empty()) flush(emit);
        dropping_ = false;
    }

private:
    template <class Emit>
    void flush(Emit& emit) {
        if (!buffer_.empty() && buffer_.back() == '\r') buffer_.pop_back();
        emit(std::move(buffer_));
        buffer_.clear();
    }
    std::size_t max_;
    bool refuse_;
    bool dropping_ = false;
    std::string buffer_;
};

}  // namespace

struct ChildState {
    std::mutex mutex;
    pid_t pid = -1;
    int pidfd = -1;
    int stdin_fd = -1;
    bool handle_alive = true;
    bool exited = false;
    bool reaped = false;

    ~ChildState() {
        close_fd(stdin_fd);
        close_fd(pidfd);
    }

    // Called with the mutex held, once the child has ended.
    void reap_locked() {
        if (reaped) return;
        siginfo_t info{};
        while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) != 0 &&
               errno == EINTR) {
        }
        reaped = true;
    }
};

// ---- EventChannel ----------------------------------------------------------

ProcessEvent EventChannel::take_front() {
    ProcessEvent e = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= weight(e);
    room_.notify_one();
    return e;
}

std::optional<ProcessEvent> EventChannel::recv() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    return take_front();
}

std::optional<ProcessEvent> EventChannel::recv_for(std::chrono::milliseconds timeout, bool* timed_out) {
    std::unique_lock lock(mutex_);
    bool ready = cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; });
    if (timed_out) *timed_out = !ready;
    if (queue_.empty()) return std::nullopt;
    return take_front();
}

std::optional<ProcessEvent> EventChannel::try_recv(bool* closed) {
    std::lock_guard lock(mutex_);
    if (closed) *closed = queue_.empty() && closed_;
    if (queue_.empty()) return std::nullopt;
    return take_front();
}

void EventChannel::set_listener(std::function<void()> ready) {
    {
        std::lock_guard lock(mutex_);
        listener_ = std::move(ready);
    }
    notify();
}

void EventChannel::notify() {
    std::function<void()> listener;
    {
        std::lock_guard lock(mutex_);
        listener = listener_;
    }
    if (listener) listener();
}

void EventChannel::push(ProcessEvent event, const std::function<bool()>& unread) {
    using namespace std::chrono_literals;
    {
        std::unique_lock lock(mutex_);
        const std::size_t w = weight(event);
        while (!closed_ && !unread_ && !queue_.empty() && queued_bytes_ + w > limit_) {
            if (!unread) {
                room_.wait(lock);
            } else if (!room_.wait_for(lock, 100ms, [&] { return closed_ || queued_bytes_ + w <= limit_; }) &&
                       unread()) {
                unread_ = true;
                queue_.clear();
                queued_bytes_ = 0;
            }
        }
        if (closed_ || unread_) return;
        queue_.push_back(std::move(event));
        queued_bytes_ += w;
    }
    cv_.notify_all();
    notify();
}

void EventChannel::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    cv_.notify_all();
    room_.notify_all();
    notify();
}

// ---- Child -----------------------------------------------------------------

Child::Child(std::shared_ptr<ChildState> state) : state_(std::move(state)) {}

Child::~Child() {
    std::lock_guard lock(state_->mutex);
    state_->handle_alive = false;
    close_fd(state_->stdin_fd);
    if (state_->exited) state_->reap_locked();
}

pid_t Child::pid() const { return state_->pid; }

Result<void> Child::kill() {
    std::lock_guard lock(state_->mutex);
    if (state_->reaped) return make_error(os_error_text(ESRCH));
    if (pidfd_kill(state_->pidfd, SIGKILL) != 0) return make_error(os_error_text(errno));
    return {};
}

void Child::kill_tree() {
    std::lock_guard lock(state_->mutex);
    const pid_t leader = state_->pid;
    // Descendants are found before anything dies: once a parent is gone its
    // children are re-parented and the link to the tree is lost.
    std::vector<pid_t> targets = process_tree_members(leader);
    std::vector<int> fds;
    for (pid_t p : targets) {
        int fd = pidfd_open(p);
        if (fd >= 0) fds.push_back(fd);
    }
    // While the leader is not reaped its pid, and so its group id, cannot be
    // reused: the group kill reaches only our processes.
    if (!state_->reaped) {
        ::kill(-leader, SIGKILL);
        pidfd_kill(state_->pidfd, SIGKILL);
    }
    for (int fd : fds) {
        pidfd_kill(fd, SIGKILL);
        ::close(fd);
    }
}

Result<void> Child::write_stdin(std::string_view bytes) {
    std::lock_guard lock(state_->mutex);
    if (state_->stdin_fd < 0) return make_error(os_error_text(EPIPE));
    return write_all(state_->stdin_fd, bytes);
}

void ChildSlot::put(std::unique_ptr<Child> child) {
    std::unique_ptr<Child> older;
    {
        std::lock_guard lock(mutex_);
        older = std::move(child_);
        child_ = std::move(child);
    }
    // `older` is released here, outside the lock.
}

std::unique_ptr<Child> ChildSlot::take() {
    std::lock_guard lock(mutex_);
    return std::move(child_);
}

std::unique_ptr<Child> ChildSlot::take_if(pid_t pid) {
    std::lock_guard lock(mutex_);
    if (!child_ || child_->pid() != pid) return nullptr;
    return std::move(child_);
}

void Child::close_stdin() {
    std::lock_guard lock(state_->mutex);
    close_fd(state_->stdin_fd);
}

// ---- spawn -----------------------------------------------------------------

namespace {

// What poll_child does with what it sees of a child.
struct ChildPoll {
    // Bytes read from stdout (0) or stderr (1), and the end of one (its end
    // of file, or a read that failed); the stream is closed after ended.
    std::function<void(int stream, std::string_view bytes)> read;
    std::function<void(int stream)> ended;
    // The pidfd is readable: true once the exit has been collected.
    std::function<bool()> collect_exit;
    // When the child has not exited by `stop_at`, `stop` is called (once).
    std::optional<std::chrono::steady_clock::time_point> stop_at;
    std::function<void()> stop;
    // poll() itself failed (with this errno); the watch ends.
    std::function<void(int error)> poll_failed;
};

// Watches the child's stdout and stderr (each closed at its end and set to
// -1) and its pidfd until both streams have ended and the child has exited;
// after the exit, the streams get drain_after_exit to end (a grandchild can
// hold them open).
void poll_child(int& out, int& err, int pidfd, ChildPoll& how) {
    bool exited = false;
    std::chrono::steady_clock::time_point drain_deadline;
    char buffer[65536];

    while (out >= 0 || err >= 0 || !exited) {
        pollfd fds[3];
        int n = 0, out_i = -1, err_i = -1, pid_i = -1;
        if (out >= 0) {
            out_i = n;
            fds[n++] = {out, POLLIN, 0};
        }
        if (err >= 0) {
            err_i = n;
            fds[n++] = {err, POLLIN, 0};
        }
        if (!exited) {
            pid_i = n;
            fds[n++] = {pidfd, POLLIN, 0};
        }
        int timeout = -1;
        auto now = std::chrono::steady_clock::now();
        if (exited) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(drain_deadline - now);
            if (left.count() <= 0) break;
            timeout = static_cast<int>(left.count());
        } else if (how.stop_at) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*how.stop_at - now);
            if (left.count() <= 0) {
                how.stop_at.reset();
                how.stop();
                continue;
            }
            timeout = static_cast<int>(left.count());
        }
        int rc = ::poll(fds, static_cast<nfds_t>(n), timeout);
        if (rc < 0) {
            if (errno == EINTR) continue;
            if (how.poll_failed) how.poll_failed(errno);
            break;
        }
        if (rc == 0) continue;  // the deadline checks at the top act on it
        auto read_stream = [&](int idx, int& fd, int stream) {
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got > 0) {
                how.read(stream, std::string_view(buffer, static_cast<std::size_t>(got)));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                how.ended(stream);
                close_fd(fd);
            }
        };
        read_stream(out_i, out, 0);
        read_stream(err_i, err, 1);
        if (pid_i >= 0 && (fds[pid_i].revents & POLLIN) && how.collect_exit()) {
            exited = true;
            drain_deadline = std::chrono::steady_clock::now() + drain_after_exit;
        }
    }
}

void watch_child(std::shared_ptr<ChildState> state, std::shared_ptr<EventChannel> events, int out, int err,
                 std::size_t max_stdout_line, bool refuse_long_lines) {
    LineSplitter out_lines(max_stdout_line, refuse_long_lines), err_lines(default_max_line_bytes, false);
    // Once only this thread holds the channel, nobody will read what it
    // queues: a full queue then drops it instead of holding the child up.
    const std::function<bool()> unread = [&events] { return events.use_count() == 1; };
    auto emit_out = [&](std::string line) { events->push(ProcessEvent::stdout_line(std::move(line)), unread); };
    auto emit_err = [&](std::string line) { events->push(ProcessEvent::stderr_line(std::move(line)), unread); };
    auto too_long = [&] { events->push(ProcessEvent::stdout_too_long(), unread); };

    std::optional<int> code, sig;
    ChildPoll how;
    how.read = [&](int stream, std::string_view bytes) {
        if (stream == 0)
            out_lines.feed(bytes, emit_out, too_long);
        else
            err_lines.feed(bytes, emit_err, too_long);
    };
    how.ended = [&](int stream) {
        if (stream == 0)
            out_lines.finish(emit_out);
        else
            err_lines.finish(emit_err);
    };
    how.collect_exit = [&] {
        siginfo_t info{};
        // WNOWAIT: the child stays a zombie while its handle lives, so its
        // pid and group id cannot be reused under a later kill.
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(state->pidfd), &info, WEXITED | WNOWAIT) != 0)
            return false;
        status_from(info, code, sig);
        return true;
    };
    how.poll_failed = [&](int error) { events->push(ProcessEvent::error(os_error_text(error)), unread); };
    poll_child(out, err, state->pidfd, how);

    out_lines.finish(emit_out);
    err_lines.finish(emit_err);
    close_fd(out);
    close_fd(err);
    {
        std::lock_guard lock(state->mutex);
        state->exited = true;
        if (!state->handle_alive) state->reap_locked();
    }
    events->push(ProcessEvent::terminated(code, sig), unread);
    events->close();
}

}  // namespace

Result<Spawned> spawn(const Command& command) {
    auto raw = spawn_raw(command, true);
    if (!raw) return make_error(raw.error());
    auto state = std::make_shared<ChildState>();
    state->pid = raw->pid;
    state->pidfd = raw->pidfd;
    state->stdin_fd = raw->in;
    auto events = std::make_shared<EventChannel>();
    std::thread(watch_child, state, events, raw->out, raw->err, command.max_stdout_line_bytes,
                command.refuse_long_lines)
        .detach();
    return Spawned{std::make_unique<Child>(state), events};
}

// ---- run to completion -----------------------------------------------------

Result<Output> run_to_completion(const Command& command, std::optional<std::chrono::milliseconds> time_limit) {
    auto raw = spawn_raw(command, false);
    if (!raw) return make_error(raw.error());
    Output output;
    int out = raw->out, err = raw->err, pidfd = raw->pidfd;
    ChildPoll how;
    if (time_limit) how.stop_at = std::chrono::steady_clock::now() + *time_limit;
    how.read = [&](int stream, std::string_view bytes) {
        std::string& sink = stream == 0 ? output.stdout_bytes : output.stderr_bytes;
        std::size_t room = max_collected_bytes - std::min(max_collected_bytes, sink.size());
        sink.append(bytes.substr(0, room));
    };
    how.ended = [](int) {};
    how.collect_exit = [&] {
        siginfo_t info{};
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) != 0) return false;
        status_from(info, output.code, output.signal);
        return true;
    };
    how.stop = [&] {
        output.timed_out = true;
        ::kill(-raw->pid, SIGKILL);  // not reaped yet: the group id is still ours
        pidfd_kill(pidfd, SIGKILL);
    };
    poll_child(out, err, pidfd, how);
    close_fd(out);
    close_fd(err);
    close_fd(pidfd);
    return output;
}

Result<void> spawn_detached(const Command& command) {
    pid_t pid = -1;
    int rc = start_process(command, nullptr, false, pid);
    if (rc != 0) return make_error(os_error_text(rc));
    return {};
}

Result<void> spawn_in_new_session(const fs::path& program, const std::vector<std::string>& args) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) return make_error("cannot start a process");
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return make_error("cannot start a process");
    }
    int rc = 0;
    for (int fd : {0, 1, 2})
        rc = rc ? rc : posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    rc = rc ? rc : posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
    sigset_t none;
    sigemptyset(&none);
    rc = rc ? rc : posix_spawnattr_setsigmask(&attributes, &none);
    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (rc == 0) rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) return make_error(fmt::format("cannot start {}: {}", program.string(), os_error_text(rc)));
    return {};
}

}  // namespace corvid::common
