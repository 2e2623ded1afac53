#pragma once

// The sinks a capture process reports to, each with a bounded queue of its
// own on a thread of its own (see BatchSender).

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "sinks/record_sink.h"

namespace corvid::sidecar {

// POST http://127.0.0.1:P/inject {"traces":[…]} to a running serve, with
// the capture secret when there is one (serve then takes replay data).
std::unique_ptr<RecordSink> serve_sink(unsigned short port, std::string capture_secret, std::size_t capacity,
                                       std::chrono::milliseconds gather);

// The port of the serve that a capture process reports to, which may move
// while the process runs (the back end starts serve on another port). Safe
// from any thread.
class ServeTarget {
public:
    explicit ServeTarget(unsigned short port) : port_(port) {}
    unsigned short port() const { return port_.load(); }
    void move_to(unsigned short port) { port_.store(port); }

private:
    std::atomic<unsigned short> port_;
};

// A serve sink for a capture process of the back end's own, whose serve is
// supervised: it comes back after a crash, and moves when the user saves
// another port. The sink posts to wherever `target` says serve is now, and
// records that cannot be sent because nothing answers wait for serve
// (within the queue's bound) instead of being lost. `capacity_bytes`: the
// queue's bound in bytes, where not BatchSender's default.
std::unique_ptr<RecordSink> following_serve_sink(std::shared_ptr<const ServeTarget> target, std::string capture_secret,
                                                 std::size_t capacity, std::chrono::milliseconds gather,
                                                 std::optional<std::size_t> capacity_bytes = std::nullopt);

// Writes records to the store at `db` on a writer of the capture's own;
// none (and a line on standard error) when the store cannot be opened.
std::unique_ptr<RecordSink> store_sink(const std::filesystem::path& db, std::size_t capacity,
                                       std::chrono::milliseconds gather);

// POST U/api/traces {"traces":[…]} with `X-API-Key`, without our private keys.
std::unique_ptr<RecordSink> aggregator_sink(const std::string& base_url, std::string api_key, std::size_t capacity,
                                            std::chrono::milliseconds gather);

}  // namespace corvid::sidecar
