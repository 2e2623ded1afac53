#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvid::sidecar {

// One receiver of captured records: serve over HTTP, the store, the team
// aggregator, or (in proxy mode) our own serve in the same process. A sink
// never holds up the capture that hands it records.
class RecordSink {
public:
    virtual ~RecordSink() = default;

    // Takes records as documents.
    virtual void put(std::vector<nlohmann::json> records) = 0;
    // The same for a capture that would rather wait than lose records: a
    // sink whose queue is full waits up to `limit` for room.
    virtual void put_within(std::vector<nlohmann::json> records, std::chrono::milliseconds /*limit*/) {
        put(std::move(records));
    }
    // Whether the sink takes records as their JSON text too (put_texts), so
    // that a capture that writes texts need not build documents.
    virtual bool takes_texts() const { return false; }
    virtual void put_texts(std::vector<std::string> /*texts*/) {}
    // `n` more records the capture gave up itself, before any sink had
    // them: a sink that tells its receiver what it gave up counts them
    // with its own. Any thread.
    virtual void count_given_up(std::uint64_t /*n*/) {}
    // Delivers what is still queued for as long as the receiver takes it:
    // what is left once `grace` has passed without progress, or close_bound
    // in all, is dropped and counted. Then stops. Sinks close at the same
    // time, each on a thread of its own.
    virtual void close(std::chrono::milliseconds grace) = 0;
};

// The longest a sink goes on delivering at close while its receiver is
// slow but still taking records: a capture's last messages are not lost to
// a busy machine, and a receiver that crawls does not keep a capture that
// has ended alive for long.
inline constexpr std::chrono::milliseconds close_bound{30000};

// The private key under which a captured HTTP request carries what a replay
// needs (upstream URL, method, headers, body). It goes to serve only with
// the capture secret and is never stored or relayed.
inline constexpr const char* replay_key = "_replay";

}  // namespace corvid::sidecar
