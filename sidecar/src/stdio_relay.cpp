// The stdio relay. The relayed bytes are written first and parsed after, on
// the same thread, so recording never delays or changes what passes.
#include "stdio_relay.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/diagnostics.h"
#include "cli.h"
#include "trace_store.h"

extern char** environ;

namespace corvid::sidecar {

namespace {

namespace platform = corvid::platform;

std::atomic<pid_t> child_pid{0};

void forward_signal(int sig) {
    pid_t pid = child_pid.load();
    if (pid > 0) ::kill(pid, sig);
}

bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Copies `from` to `to` until `from` ends, then closes `to`; each chunk is
// recorded once it has been written.
void pump(int from, int to, const char* direction, const CaptureTags& tags, Reporter& reporter) {
    LineSplitter lines;
    std::vector<char> buf(64 * 1024);
    bool writable = true;
    for (;;) {
        ssize_t n = ::read(from, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (writable && !write_all(to, buf.data(), static_cast<size_t>(n))) {
            // The other side is gone; keep reading so the writer is not
            // stuck, and keep recording what it says.
            writable = false;
        }
        double ts = unix_now();
        lines.feed(std::string_view(buf.data(), static_cast<size_t>(n)), [&](std::string_view line) {
            for (auto& rec : records_from_message(line, direction, "stdio", tags, ts)) reporter.report(std::move(rec));
        });
    }
    ::close(to);
}

}  // namespace

int run_stdio(StdioOptions options) {
    auto argv_words = split_command_line(options.command_line);
    if (!argv_words) {
        platform::log_line(fmt::format("stdio: --cmd: {}", argv_words.error()));
        return 2;
    }
    if (options.tags.session_id.empty()) options.tags.session_id = new_session_id();

    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
        platform::log_line(fmt::format("stdio: cannot make pipes: {}", std::strerror(errno)));
        return 1;
    }
    ::signal(SIGPIPE, SIG_IGN);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling, SIGPIPE included.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    for (auto& w : *argv_words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (rc != 0) {
        platform::log_line(fmt::format("stdio: cannot start '{}': {}", (*argv_words)[0], std::strerror(rc)));
        ::close(to_child[1]);
        ::close(from_child[0]);
        return 127;
    }
    child_pid = pid;
    struct sigaction sa {};
    sa.sa_handler = forward_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);

    Reporter reporter(options.reporting);
    // Our standard input may never end while the server does: that thread
    // is left behind at exit.
    std::thread input([&] {
        pump(0, to_child[1], client_to_server, options.tags, reporter);
    });
    input.detach();
    pump(from_child[0], 1, server_to_client, options.tags, reporter);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    child_pid = 0;
    reporter.close();
    int code = 1;
    if (WIFEXITED(status)) code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) code = 128 + WTERMSIG(status);
    // The input thread may still be blocked reading: end here, without
    // running destructors under its feet.
    std::fflush(stderr);
    ::_exit(code);
}

}  // namespace corvid::sidecar
