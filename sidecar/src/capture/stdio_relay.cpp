// The stdio relay. Each direction has a thread that only reads, hands over
// what it read and writes it on; the records are made on another thread, so
// recording never delays or changes what passes.
#include "capture/stdio_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli.h"
#include "common/atomic_write.h"
#include "common/diagnostics.h"
#include "common/worker.h"
#include "ids.h"
#include "server_command.h"
#include "store/trace_store.h"

extern char** environ;

namespace corvid::sidecar {

namespace {

// The server leads a process group of its own: a signal for us goes to it
// and to whatever it started that stayed in its group.
std::atomic<pid_t> server_group{0};

void forward_signal(int sig) {
    pid_t group = server_group.load();
    if (group > 0) ::kill(-group, sig);
}

// Once the server has exited, how long a pump may go without anything new
// before it is left behind: a child the server left may keep its pipes open
// for ever, and send nothing.
constexpr auto drain_limit = std::chrono::milliseconds(1000);

// Turns what the pumps have relayed into records, on a thread of its own.
// A pump hands over each piece just before it writes it on, and goes
// straight back to reading: it never parses or waits. So a request is
// always handed over before the server can have seen it, let alone
// answered: the records of both directions come out in the order the
// messages passed, the order of their ts. This thread wakes on a timer
// while traffic flows, taking everything that came since, so the pumps wake
// it only for the first piece after a quiet spell; each round's records go
// to the reporter in one batch, at most `gather` after the pump relayed them.
class Recorder {
public:
    Recorder(const CaptureTags& tags, RecordFanout& reporter, PumpsEnd& progress)
        : tags_(tags), encoder_(tags, "stdio"), reporter_(reporter), progress_(progress),
          as_texts_(reporter.takes_texts()),
          // Bounded by bytes: far behind, a pump waits (see add). What was
          // handed over is recorded at close.
          worker_(common::AtStop::drain, {.capacity = pending_limit, .gather = gather},
                  [this](std::vector<Piece>& pieces) { record(pieces); }) {
        worker_.start();
    }
    ~Recorder() { close(); }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    static constexpr auto gather = std::chrono::milliseconds(5);

    // `direction` 0 is the client's, 1 the server's; each direction is
    // handed over by one thread only.
    void add(int direction, std::string_view bytes, double ts) {
        // Far behind (a large message read faster than it is recorded, or a
        // machine too busy to give the recorder its turn), the pump waits
        // for the recorder: the bytes it has not read wait in the pipe, and
        // the other side is slowed, not hidden from the recording. Only a
        // recorder that does not catch up within wait_limit costs a piece.
        // A piece refused tells the next one, so that the line the lost
        // bytes cut is skipped whole.
        lost_[direction] = !worker_.push_within(Piece{direction, ts, lost_[direction], std::string(bytes)}, wait_limit);
    }

    // What went unrecorded; read once the recorder is closed.
    Unrecorded unrecorded() const {
        Unrecorded u;
        u.not_messages = unrecorded_;
        u.long_cut = long_cut_;
        u.long_unread = long_unread_;
        u.behind = behind_;
        u.cut[0] = cut_[0];
        u.cut[1] = cut_[1];
        u.client_ended = ended_[0];
        return u;
    }

    // Whether a round of records is being made now.
    bool recording() const { return recording_.load(); }

    // A direction's stream has ended (before its last bytes are passed on).
    void ended(int direction) { ended_[direction] = true; }

    // Records what was handed over, then stops the thread.
    void close() {
        worker_.stop();
        if (finished_) return;
        finished_ = true;
        // The end of input: a last line without its newline counts too. One
        // that makes no record but starts as a message does is a message
        // cut short, not a line of something else.
        for (int d = 0; d < 2; ++d) {
            lines_[d].finish(
                [&](std::string_view line) {
                    if (record_line(line, d, last_ts_[d]) || !cut_short(line)) return;
                    --unrecorded_;
                    cut_[d] = line.size();
                },
                [&](LongLine& line) {
                    if (record_long(line, d, last_ts_[d]) || !line.unfinished()) return;
                    --unrecorded_;
                    cut_[d] = line.size();
                });
        }
        report();
    }

private:
    struct Piece {
        int direction;
        double ts;
        bool after_loss;
        std::string bytes;
    };
    struct PieceSize {
        std::size_t operator()(const Piece& piece) const { return piece.bytes.size(); }
    };
    static constexpr std::size_t pending_limit = 64u << 20;
    static constexpr auto wait_limit = std::chrono::seconds(5);
    // A line up to this long is kept whole for its records.
    static constexpr std::size_t line_limit = 64u << 20;

    // On the worker's thread: one round's pieces.
    void record(std::vector<Piece>& pieces) {
        recording_ = true;
        for (const auto& piece : pieces) {
            auto& lines = lines_[piece.direction];
            if (piece.after_loss) {
                lines.lost_bytes();
                ++behind_;
            }
            lines.feed(
                piece.bytes, [&](std::string_view line) { record_line(line, piece.direction, piece.ts); },
                [&](LongLine& line) { record_long(line, piece.direction, piece.ts); });
            last_ts_[piece.direction] = piece.ts;
            progress_.progressed();
        }
        report();
        recording_ = false;
    }

    void report() {
        if (as_texts_) {
            reporter_.report_texts(std::move(records_));
            records_.clear();
        } else {
            reporter_.report_all(std::move(documents_));
            documents_.clear();
        }
    }

    // Whether a line that made no record is the start of a JSON text that
    // ends too soon.
    static bool cut_short(std::string_view line) {
        auto start = line.find_first_not_of(" \t\r");
        if (start == std::string_view::npos || (line[start] != '{' && line[start] != '[')) return false;
        return !nlohmann::json::accept(line);
    }

    // Whether the line made a record; one that made none and is not blank
    // is counted.
    bool record_line(std::string_view line, int direction, double ts) {
        static constexpr const char* directions[2] = {client_to_server, server_to_client};
        std::size_t made = 0;
        if (as_texts_) {
            made = encoder_.encode(line, directions[direction], ts, records_);
        } else {
            for (auto& rec : records_from_message(line, directions[direction], "stdio", tags_, ts)) {
                documents_.push_back(std::move(rec));
                ++made;
            }
        }
        if (made == 0 && line.find_first_not_of(" \t\r") != std::string_view::npos) ++unrecorded_;
        return made > 0;
    }

    // A line over the splitter's bound: recorded cut, or counted; the first
    // one is told at once.
    bool record_long(LongLine& line, int direction, double ts) {
        static constexpr const char* directions[2] = {client_to_server, server_to_client};
        std::size_t made = 0;
        if (as_texts_) {
            made = encoder_.encode_long(line, directions[direction], ts, records_);
        } else {
            for (auto& rec : records_from_long_line(line, directions[direction], "stdio", tags_, ts)) {
                documents_.push_back(std::move(rec));
                ++made;
            }
        }
        if (made > 0) {
            if (long_cut_++ == 0) {
                common::log_line(fmt::format(
                    "stdio: a message of {} bytes from the {} is over the {} MiB line bound: passed on whole, "
                    "recorded cut at {} MiB with its whole size",
                    line.size(), direction == 0 ? "client" : "server", line_limit >> 20, record_payload_limit >> 20));
            }
        } else if (line.too_intricate()) {
            ++long_unread_;
        } else {
            ++unrecorded_;
        }
        return made > 0;
    }

    const CaptureTags& tags_;
    RecordEncoder encoder_;
    RecordFanout& reporter_;
    PumpsEnd& progress_;
    std::atomic<bool> recording_{false};
    // Only serve takes records: they go as text, never built as documents.
    // With the store or the aggregator too, they are built once as documents.
    const bool as_texts_;
    // The worker's thread's, then close's once the thread has ended.
    LineSplitter lines_[2] = {LineSplitter(line_limit), LineSplitter(line_limit)};
    double last_ts_[2] = {0, 0};
    std::vector<std::string> records_;
    std::vector<nlohmann::json> documents_;
    bool finished_ = false;
    std::atomic<std::uint64_t> unrecorded_{0};
    std::uint64_t long_cut_ = 0;
    std::uint64_t behind_ = 0;
    std::uint64_t long_unread_ = 0;
    std::size_t cut_[2] = {0, 0};
    // Each the pump's of its direction.
    std::atomic<bool> ended_[2] = {false, false};
    bool lost_[2] = {false, false};
    common::Worker<Piece, PieceSize> worker_;
};

// Copies `from` to `to` until `from` ends or, once `gone` is readable (the
// server has exited), until `from` has nothing more: at once for the
// client's stream (what it sent before is in the pipe), after `drain_limit`
// without a byte for the server's (a child of it may still write); then
// closes `to`. Each piece is stamped and handed to the recorder as soon as
// it is read, then written: handed over after the write, an answer to it
// could reach the recorder first, through the other pump. `to` is the
// server's input when `to_server`: nothing is written there once the server
// is gone. Every piece read, recorded and written is progress.
void pump(int from, int to, int direction, Recorder& recorder, int gone, bool to_server, PumpsEnd& progress) {
    std::vector<char> buf(64 * 1024);
    bool writable = true;
    bool draining = false;
    bool ended = false;
    const int drain_wait = to_server ? 0 : static_cast<int>(drain_limit.count());
    for (;;) {
        pollfd fds[2] = {{from, POLLIN, 0}, {gone, POLLIN, 0}};
        int ready = ::poll(fds, draining ? 1 : 2, draining ? drain_wait : -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            ended = true;
            break;
        }
        if (!draining && fds[1].revents) {
            draining = true;
            if (to_server) writable = false;
            continue;
        }
        if (ready == 0) break;  // drained
        if (!fds[0].revents) continue;
        ssize_t n = ::read(from, buf.data(), buf.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            ended = true;
            break;
        }
        progress.progressed();
        const std::string_view piece(buf.data(), static_cast<size_t>(n));
        recorder.add(direction, piece, unix_now());
        progress.progressed();
        if (writable && !common::write_all(to, piece)) {
            // The other side is gone; keep reading so the writer is not
            // stuck, and keep recording what it says.
            writable = false;
        }
        progress.progressed();
    }
    // Told before `to` closes: the other side sees the end only after.
    if (ended) recorder.ended(direction);
    ::close(to);
}

}  // namespace

void PumpsEnd::finished() {
    std::lock_guard lock(mutex_);
    ++finished_;
    cv_.notify_all();
}

bool PumpsEnd::wait(std::chrono::milliseconds idle, const std::function<bool()>& busy) {
    // Progress is looked at a few times within the idle limit: a pump
    // counts it without waking anyone.
    const auto look = std::max(idle / 10, std::chrono::milliseconds(1));
    std::uint64_t seen = progress_.load();
    auto quiet_since = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    for (;;) {
        if (cv_.wait_for(lock, look, [&] { return finished_ >= pumps_; })) return true;
        const auto now = std::chrono::steady_clock::now();
        if (const std::uint64_t p = progress_.load(); p != seen || (busy && busy())) {
            seen = p;
            quiet_since = now;
        } else if (now - quiet_since >= idle) {
            return false;
        }
    }
}

std::vector<std::string> unrecorded_lines(const Unrecorded& u) {
    std::vector<std::string> lines;
    if (u.not_messages == 1) {
        lines.push_back("stdio: 1 line was not a JSON-RPC message; passed through unrecorded");
    } else if (u.not_messages > 1) {
        lines.push_back(
            fmt::format("stdio: {} lines were not JSON-RPC messages; passed through unrecorded", u.not_messages));
    }
    auto bytes = [](std::size_t n) { return fmt::format("{} byte{}", n, n == 1 ? "" : "s"); };
    if (u.long_cut) {
        lines.push_back(fmt::format("stdio: {} over the 64 MiB line bound; passed on whole, recorded cut",
                                    u.long_cut == 1 ? "1 message was" : fmt::format("{} messages were", u.long_cut)));
    }
    if (u.long_unread) {
        lines.push_back(
            fmt::format("stdio: {} over the 64 MiB line bound with more than 4 MiB outside its large values; passed "
                        "through unrecorded",
                        u.long_unread == 1 ? "1 line was" : fmt::format("{} lines were", u.long_unread)));
    }
    if (u.behind) {
        lines.push_back(
            fmt::format("stdio: the recording fell more than 64 MiB behind the traffic {}; the lines "
                        "it missed passed through unrecorded",
                        u.behind == 1 ? "once" : fmt::format("{} times", u.behind)));
    }
    if (u.cut[0] && u.client_ended) {
        lines.push_back(
            fmt::format("stdio: the client's input ended in the middle of a message ({}); passed through unrecorded",
                        bytes(u.cut[0])));
    } else if (u.cut[0]) {
        // The server ended first: what the client had sent of it so far.
        lines.push_back(
            fmt::format("stdio: the server exited in the middle of a message from the client ({} so far); "
                        "not recorded",
                        bytes(u.cut[0])));
    }
    if (u.cut[1]) {
        lines.push_back(
            fmt::format("stdio: the server's output ended in the middle of a message ({}); passed through unrecorded",
                        bytes(u.cut[1])));
    }
    return lines;
}

int run_stdio(StdioOptions options) {
    auto argv_words = split_command_line(options.command_line);
    if (!argv_words) {
        common::log_line(fmt::format("stdio: --cmd: {}", argv_words.error()));
        return 2;
    }
    if (options.tags.session_id.empty()) options.tags.session_id = new_session_id();

    int to_child[2], from_child[2], gone[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0 || ::pipe2(gone, O_CLOEXEC) != 0) {
        common::log_line(fmt::format("stdio: cannot make pipes: {}", std::strerror(errno)));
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
    // In a process group of its own, which our signals are passed on to.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    for (auto& w : *argv_words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // The server gets our environment without our own secrets.
    auto env_entries = common::environment_of(server_command(*argv_words));
    std::vector<char*> envp;
    for (auto& e : env_entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (rc != 0) {
        common::log_line(fmt::format("stdio: cannot start '{}': {}", (*argv_words)[0], std::strerror(rc)));
        ::close(to_child[1]);
        ::close(from_child[0]);
        return 127;
    }
    server_group = pid;
    struct sigaction sa {};
    sa.sa_handler = forward_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);

    // The recorder hands in whole batches: the reporter need not gather more.
    options.reporting.gather = std::chrono::milliseconds(0);
    RecordFanout reporter(options.reporting);
    // Shared with the pumps, which may outlive this frame (see below).
    auto pumps = std::make_shared<PumpsEnd>(2);
    Recorder recorder(options.tags, reporter, *pumps);
    // The pumps run until their stream ends or, once the server is gone,
    // while they make progress: a pump that has nothing new for the drain
    // limit then (a stream a child of the server holds open, a side that
    // takes nothing) is left behind at exit.
    std::thread([&recorder, pumps, to = to_child[1], gone = gone[0]] {
        pump(0, to, 0, recorder, gone, true, *pumps);
        pumps->finished();
    }).detach();
    std::thread([&recorder, pumps, from = from_child[0], gone = gone[0]] {
        pump(from, 1, 1, recorder, gone, false, *pumps);
        pumps->finished();
    }).detach();

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    (void)!::write(gone[1], "x", 1);
    // A little over the pumps' own wait, so that a pump that gives up on its
    // stream is seen finishing rather than left.
    pumps->wait(drain_limit + std::chrono::milliseconds(250), [&recorder] { return recorder.recording(); });
    recorder.close();
    for (const auto& line : unrecorded_lines(recorder.unrecorded())) common::log_line(line);
    reporter.close();
    int code = 1;
    if (WIFEXITED(status)) code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) code = 128 + WTERMSIG(status);
    // A pump may still be blocked: end here, without running destructors
    // under its feet.
    std::fflush(stderr);
    ::_exit(code);
}

}  // namespace corvid::sidecar
