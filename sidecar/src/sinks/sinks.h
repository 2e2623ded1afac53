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

// The port of the serve that a capture process reports to, which may move
// while the process runs (the back end starts serve on another port). Safe
// from any thread. With a `locator` (common/serve_locator.h), a capture
// that finds nobody at the port looks where this user's serve is now, and
// goes back to the port it was given (at its start, or told since) while
// the file names none.
class ServeTarget {
public:
    explicit ServeTarget(unsigned short port, std::optional<std::filesystem::path> locator = std::nullopt)
        : given_(port), locator_(std::move(locator)), port_(port) {}
    unsigned short port() const { return port_.load(); }
    // Told where serve is now.
    void move_to(unsigned short port) {
        given_.store(port);
        port_.store(port);
    }
    // Nothing answers at port(): moves to where the locator says serve is.
    void look_again();

private:
    std::atomic<unsigned short> given_;
    const std::optional<std::filesystem::path> locator_;
    std::atomic<unsigned short> port_;
};

// POST http://127.0.0.1:P/inject {"traces":[…]} to the serve at `target`
// (which may move), with the capture secret when there is one (serve then
// takes replay data, and proves that it holds the secret; else it must
// belong to our own OS user). Records that cannot be sent because nothing
// answers, or that a listener which is not our serve would get, wait for
// serve within the queue's bound instead of being lost. Every post tells
// serve how many records this sink gave up on (capture_dropped_header).
// `capacity_bytes`: the queue's bound in bytes, where not BatchSender's
// default.
std::unique_ptr<RecordSink> serve_sink(std::shared_ptr<ServeTarget> target, std::string capture_secret,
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
