#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace corvid::common {

namespace fs = std::filesystem;

// Lines of a child's output longer than this are cut into pieces.
inline constexpr std::size_t default_max_line_bytes = std::size_t{1} << 20;

// What to run. Never through a shell: the program gets exactly these
// arguments.
struct Command {
    // A path, or a bare name looked up on PATH.
    std::string program;
    std::vector<std::string> args;
    // Variables added to (or replacing those of) the inherited environment.
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<fs::path> cwd;
    // Inherited variables whose names start with one of these are left out.
    std::vector<std::string> drop_env_prefixes = {};
    // Standard output lines up to this many bytes come whole (spawn). A
    // longer one is cut into pieces of this size, or with
    // `refuse_long_lines` comes as one event marked too_long as soon as it
    // passes the bound, its bytes dropped up to its end. Standard error is
    // always cut at the default.
    std::size_t max_stdout_line_bytes = default_max_line_bytes;
    bool refuse_long_lines = false;
    // spawn: the child goes on running when we end (no SIGTERM then). For
    // a process whose work must survive us, and that someone takes over.
    bool outlive_parent = false;
    // spawn: a descriptor of ours that the child gets as its descriptor 3,
    // beside 0-2 (a listening socket it is to serve, say). Ours stays open.
    int pass_fd = -1;
};

// The environment the command's program gets: ours, without the variables
// `drop_env_prefixes` names and with `env` over it, as NAME=value entries.
std::vector<std::string> environment_of(const Command& command);

struct ProcessEvent {
    enum class Kind { Stdout, Stderr, Error, Terminated };
    Kind kind;
    std::string text;           // a line without its line break, or an error text
    std::optional<int> code;    // Terminated: the exit code, when it exited
    std::optional<int> signal;  // Terminated: the signal, when one ended it
    bool too_long = false;      // Stdout: a line over the command's bound (refused; `text` is empty)

    static ProcessEvent stdout_line(std::string t) { return {Kind::Stdout, std::move(t), {}, {}}; }
    static ProcessEvent stderr_line(std::string t) { return {Kind::Stderr, std::move(t), {}, {}}; }
    static ProcessEvent error(std::string t) { return {Kind::Error, std::move(t), {}, {}}; }
    static ProcessEvent terminated(std::optional<int> c, std::optional<int> s) { return {Kind::Terminated, {}, c, s}; }
    static ProcessEvent stdout_too_long() { return {Kind::Stdout, {}, {}, {}, true}; }
};

// What a child's events may hold unread (their texts, and a little for each
// event besides) before its reader waits.
inline constexpr std::size_t default_event_queue_bytes = std::size_t{64} << 20;

// The events of one spawned child, in order; closed after the last one
// (Terminated). Read by a waiting thread (recv), or without one: a listener
// is told of each new event and reads with try_recv.
// Bounded: while the unread events hold `limit` bytes, the child's reader
// waits for some to be read before it queues the next (an event larger than
// the bound waits for an empty queue), and so stops reading the child, which
// then waits at its full pipe as it would writing to any slow reader. A
// child that writes without end costs its reader at most that much; nothing
// it writes is lost while the channel is read.
class EventChannel {
public:
    explicit EventChannel(std::size_t limit = default_event_queue_bytes) : limit_(limit) {}

    // Blocks for the next event; none once the channel is closed and empty.
    std::optional<ProcessEvent> recv();
    // As recv, giving up after `timeout`; `timed_out` tells the two nones apart.
    std::optional<ProcessEvent> recv_for(std::chrono::milliseconds timeout, bool* timed_out = nullptr);
    // The next queued event, or none at once; `closed` is then set when no
    // more will come.
    std::optional<ProcessEvent> try_recv(bool* closed);

    // `ready` runs once now and again after every push and at the close, on
    // the thread that pushes (the child's reader): it should only hand the
    // reading over to the consumer's own thread. Set once.
    void set_listener(std::function<void()> ready);

    // Queues the event, waiting while the queue is full (see above). While
    // it waits, `unread` is asked now and then whether anyone can still read
    // the channel; once it says no, what is queued and what comes after is
    // dropped instead (nobody would ever take it). Without `unread` the
    // wait lasts until there is room or the channel closes.
    void push(ProcessEvent event, const std::function<bool()>& unread = {});
    void close();

private:
    void notify();
    // With the lock held: the front event, taken out.
    ProcessEvent take_front();
    static std::size_t weight(const ProcessEvent& event) { return sizeof(ProcessEvent) + event.text.size(); }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable room_;
    std::deque<ProcessEvent> queue_;
    std::size_t limit_;
    std::size_t queued_bytes_ = 0;  // of what queue_ holds (weight)
    bool closed_ = false;
    bool unread_ = false;  // nobody reads: pushes are dropped
    std::function<void()> listener_;
};

struct ChildState;

// The handle of a spawned child. It leads its own process group. Dropping
// the handle releases the child: its standard input is closed and it goes on
// running (a process that ends when its input ends then ends by itself).
// It never outlives us unless its command says so (outlive_parent): when
// our process ends, however it ends, the child is sent SIGTERM.
class Child {
public:
    explicit Child(std::shared_ptr<ChildState> state);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const;

    // Ends the process at once (SIGKILL) without waiting for it.
    Result<void> kill();

    // Ends the child, every process of its process group and every
    // descendant that left the group, at once, without waiting.
    void kill_tree();

    Result<void> write_stdin(std::string_view bytes);
    void close_stdin();

private:
    std::shared_ptr<ChildState> state_;
};

// The one child of a kind that a program keeps (the serve sidecar, the
// proxy): put, taken out, or taken out only when it is the one expected.
// Safe from any thread.
class ChildSlot {
public:
    // Stores a new child; an older one is released (not killed).
    void put(std::unique_ptr<Child> child);
    std::unique_ptr<Child> take();
    // Takes the child out only when it is the one given (by process id).
    std::unique_ptr<Child> take_if(pid_t pid);

private:
    std::mutex mutex_;
    std::unique_ptr<Child> child_;
};

struct Spawned {
    std::unique_ptr<Child> child;
    std::shared_ptr<EventChannel> events;
};

// Starts the command with its standard input a pipe (kept until the handle
// is released) and its output delivered as line events from a reader
// thread.
Result<Spawned> spawn(const Command& command);

struct Output {
    std::optional<int> code;
    std::optional<int> signal;
    std::string stdout_bytes;
    std::string stderr_bytes;
    bool timed_out = false;
};

// Runs the command to its end (sent SIGTERM should we end first) with
// standard input from /dev/null and both
// outputs collected (each capped at 64 MiB). With a time limit, a command
// still running when it passes is killed with its process group and the
// output so far is returned with `timed_out` set.
Result<Output> run_to_completion(const Command& command,
                                 std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// Starts a process that outlives us: it shares our standard streams and
// process group, and nothing watches or reaps it (a relaunch of the program).
Result<void> spawn_detached(const Command& command);

// Starts a program (a path) that outlives us in a session of its own, with
// the inherited environment and its standard streams on /dev/null; nothing
// reaps it. Fails when the program cannot be started (the hand-over to a
// new version).
Result<void> spawn_in_new_session(const fs::path& program, const std::vector<std::string>& args);

}  // namespace corvid::common
