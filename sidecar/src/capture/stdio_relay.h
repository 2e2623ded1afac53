#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "capture/record.h"
#include "sinks/fanout.h"

namespace corvid::sidecar {

struct StdioOptions {
    std::string command_line;  // --cmd, split with shell word rules
    CaptureTags tags;          // session_id is filled in by the relay
    FanoutOptions reporting;
};

// Runs the server and relays our standard input to its standard input and
// its standard output to ours, byte for byte, recording the JSON-RPC lines
// on the way. Ends with the server: once it has exited, what the pipes
// still hold is relayed and recorded, for as long as it comes or the
// recording takes it, until a pipe has nothing new for a second (a child
// the server left behind may hold it open); then the process ends with the server's exit
// code (128 + the signal when a signal ended it). SIGTERM and SIGINT are
// passed on to the server's process group. Returns only a failure to start.
int run_stdio(StdioOptions options);

// The end of a relay's pumps once its server has exited. Each pump finishes
// when its stream is drained; the relay waits for them for as long as they
// make progress (bytes read, written or taken by the recorder), and leaves
// behind only a pump with nothing new for the idle limit: one that waits on
// a stream a child of the server holds open, or on a side that takes
// nothing. Safe from any thread.
class PumpsEnd {
public:
    explicit PumpsEnd(int pumps) : pumps_(pumps) {}
    void finished();
    void progressed() { progress_.fetch_add(1, std::memory_order_relaxed); }
    // Until every pump has finished (true), or neither they progressed nor
    // `busy` held (work under way elsewhere: the recorder's) for `idle`.
    bool wait(std::chrono::milliseconds idle, const std::function<bool()>& busy);

private:
    const int pumps_;
    std::atomic<std::uint64_t> progress_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
    int finished_ = 0;
};

// What passed through a relay without being recorded, told when it ends.
struct Unrecorded {
    std::uint64_t not_messages = 0;  // lines that were no JSON-RPC message
    // The bytes of a last message cut short, the client's (0) and the
    // server's (1); 0 when there was none.
    std::size_t cut[2] = {0, 0};
    // Whether the client's stream had ended (else the relay ended because the
    // server did, in the middle of the client's message).
    bool client_ended = true;
    std::uint64_t long_cut = 0;     // messages over the line bound, recorded cut
    std::uint64_t long_unread = 0;  // lines over it too intricate to read
    std::uint64_t behind = 0;       // times the recording fell too far behind
};

// The relay's closing lines on standard error for `u`, one a sentence.
std::vector<std::string> unrecorded_lines(const Unrecorded& u);

}  // namespace corvid::sidecar
