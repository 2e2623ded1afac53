#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sinks/record_sink.h"

namespace corvid::sidecar {

struct FanoutOptions {
    std::optional<unsigned short> inject_port;  // serve's /inject on 127.0.0.1
    // Where this user's serve is now, when it is not at inject_port
    // (common/serve_locator.h); none for a capture that stays at its port.
    std::optional<std::filesystem::path> serve_locator;
    std::optional<std::filesystem::path> db_path;
    std::optional<std::string> relay_url;  // the team aggregator's base URL
    std::string relay_api_key;
    // Our per-run secret, which lets serve take the replay data of captured
    // HTTP requests; empty when serve was not given one.
    std::string capture_secret;
    std::size_t queue_capacity = 20000;
    // How long the senders let records gather before a post; none for a
    // caller that hands in batches it has gathered itself.
    std::chrono::milliseconds gather{5};
};

// Where a capture's records go: every sink it was given (the store, the
// aggregator, serve, as the options name them, and any added), each with
// its own queue, so none holds up the capture or another sink. Each record
// gets a capture id of its own (capture_id_key), by which a store keeps it
// once however often it arrives: a post sent again after a time-out, or
// written here and posted to serve as well.
class RecordFanout {
public:
    explicit RecordFanout(const FanoutOptions& options);
    ~RecordFanout();
    RecordFanout(const RecordFanout&) = delete;
    RecordFanout& operator=(const RecordFanout&) = delete;

    // Before the first record.
    void add(std::unique_ptr<RecordSink> sink);

    // Never blocks on any receiver.
    void report(nlohmann::json record);
    void report_all(std::vector<nlohmann::json> records);
    // The same, except that a sink whose queue is full holds up the caller
    // up to `limit` for room (RecordSink::put_within).
    void report_all_within(std::vector<nlohmann::json> records, std::chrono::milliseconds limit);
    // Records the capture gave up itself (RecordSink::count_given_up).
    void count_given_up(std::uint64_t n);
    // The same for records already written as JSON text (RecordEncoder's).
    void report_texts(std::vector<std::string> records);
    // True when every sink takes texts: report_texts then hands them on as
    // they are, where another sink would make it parse each one.
    bool takes_texts() const { return takes_texts_; }
    // Delivers what is still queued while the receivers take it: each sink
    // drops what is left once `grace` passes without progress, or
    // close_bound in all (see RecordSink::close).
    void close(std::chrono::milliseconds grace = std::chrono::milliseconds(1000));

private:
    std::vector<std::unique_ptr<RecordSink>> sinks_;
    // Appends the next capture id's text, without its quotes.
    void append_capture_id(std::string& out);
    void stamp_capture_ids(std::vector<nlohmann::json>& records);

    bool takes_texts_ = true;
    std::string capture_run_;
    std::atomic<std::uint64_t> capture_seq_{0};
    bool closed_ = false;
};

}  // namespace corvid::sidecar
