// A bare stdio relay, for the capture benchmark only: it runs a command and
// copies bytes between our standard input/output and the command's, and
// does nothing else (no parsing, no records, no reporting). What it costs
// over talking to the server directly is the floor any relay that is a
// process of its own pays on this machine.
//
// Usage: corvid_bare_relay [--poll] COMMAND [ARGS...]
//   default: one thread per direction, each blocked in read(2)
//   --poll:  one thread polling both directions
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/atomic_write.h"

extern char** environ;

namespace {

void pump(int from, int to) {
    static thread_local char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (!corvid::common::write_all(to, std::string_view(buf, static_cast<size_t>(n)))) break;
    }
    ::close(to);
}

void poll_both(int in_from, int in_to, int out_from, int out_to) {
    static char buf[64 * 1024];
    pollfd fds[2] = {{in_from, POLLIN, 0}, {out_from, POLLIN, 0}};
    const int to[2] = {in_to, out_to};
    while (fds[1].fd >= 0) {
        int r = ::poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || !corvid::common::write_all(to[i], std::string_view(buf, static_cast<size_t>(n)))) {
                ::close(to[i]);
                fds[i].fd = -1;
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    bool use_poll = false;
    if (argc > 1 && std::strcmp(argv[1], "--poll") == 0) {
        use_poll = true;
        first = 2;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: corvid_bare_relay [--poll] COMMAND [ARGS...]\n");
        return 2;
    }
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return 1;
    ::signal(SIGPIPE, SIG_IGN);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[first], &actions, nullptr, argv + first, environ) != 0) return 127;
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (use_poll) {
        poll_both(0, to_child[1], from_child[0], 1);
    } else {
        std::thread input([&] { pump(0, to_child[1]); });
        input.detach();
        pump(from_child[0], 1);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}
