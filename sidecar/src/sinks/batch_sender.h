#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/worker.h"

namespace corvid::sidecar {

// Hands records to a slow or absent receiver without ever holding up the
// caller: records wait in a queue bounded by count and by bytes (records of
// 16 MiB payload are not few) and go out in batches on a thread of their
// own. A record that finds the queue full, either way, or whose batch fails,
// is dropped and counted, every one. Failures are told on standard
// error when they start (or their cause changes), with the count every ten
// seconds while records go on being refused, and once when delivery works
// again, never per record; so are the records a full queue refused, as
// they go.
// The thread is woken by the first record after a quiet spell, then lets a
// batch gather for `gather` (callers that hand in whole batches of their
// own set none): records that arrive meanwhile cost the caller no wake-up.
// A receiver that cannot be reached, or that holds records back, is tried
// again after a second, no sooner, also while the sender closes.
// What became of one batch: `lost` of its records did not arrive, for the
// reason `error`; `down` when the receiver could not be reached at all.
// `held`: the batch's last `held` records were not sent, because the
// receiver is not yet one they may go to (the sender's own choice, told by
// it): they go back to the front of the queue, within its bound, for a
// later try, and the sender waits a second before it.
struct Delivery {
    std::size_t lost = 0;
    std::string error;
    bool down = false;
    std::size_t held = 0;
};

// A record on its way to serve: its JSON text, or the record itself, which
// the sender's thread turns into text.
struct OutgoingRecord {
    std::string text;
    nlohmann::json record;
};

// About what a queued record holds in memory: its texts, member names and
// a little for each value besides.
struct RecordBytes {
    std::size_t operator()(const nlohmann::json& record) const;
    std::size_t operator()(const OutgoingRecord& record) const;
};

template <class Item>
class BatchSender {
public:
    // The bound of a queue's bytes, beside its bound in records.
    static constexpr std::size_t default_capacity_bytes = std::size_t{256} << 20;

    // Delivers one batch.
    using SendFn = std::function<Delivery(const std::vector<Item>&)>;
    // A sender whose batches arrive whole or not at all.
    using SimpleSendFn = std::function<bool(const std::vector<Item>&, std::string& error)>;
    static SendFn all_or_nothing(SimpleSendFn send) {
        return [send = std::move(send)](const std::vector<Item>& batch) {
            Delivery d;
            if (!send(batch, d.error)) {
                d.lost = batch.size();
                d.down = true;
            }
            return d;
        };
    }

    // `capacity` records, and `capacity_bytes` of them (RecordBytes), at most.
    BatchSender(std::string name, std::size_t capacity, std::size_t batch_max, std::chrono::milliseconds gather,
                SendFn send, std::size_t capacity_bytes = default_capacity_bytes);
    ~BatchSender();
    BatchSender(const BatchSender&) = delete;
    BatchSender& operator=(const BatchSender&) = delete;

    void push(Item record);
    void push_all(std::vector<Item> records);
    // The same, but a record that finds the queue full waits for room, up
    // to `limit` (each record: the sender takes its queue in batches, so
    // room comes as each batch has gone): for a caller that would rather
    // slow down than lose records. What still finds no room is dropped.
    void push_all_within(std::vector<Item> records, std::chrono::milliseconds limit);
    // Delivers what is queued for as long as the receiver takes it: what is
    // left once `grace` has passed without a batch taken, or `bound` in all,
    // is dropped and counted. Then stops the thread.
    void close(std::chrono::milliseconds grace, std::chrono::milliseconds bound);

    std::uint64_t delivered() const { return delivered_; }
    // Refused by a full queue, left at close, or lost on the way.
    std::uint64_t dropped() const { return worker_.dropped() + lost_; }
    // Of those, the ones the sender gave up itself (a full queue, left at
    // close), not the receiver.
    std::uint64_t given_up() const { return worker_.dropped(); }

private:
    // On the worker's thread: one batch.
    void deliver(std::vector<Item>& batch);
    void tell_overflow();

    std::string name_;
    SendFn send_;
    std::atomic<std::uint64_t> delivered_{0};
    std::atomic<std::uint64_t> lost_{0};  // by the receiver
    // The worker's thread's own.
    bool failing_ = false;
    std::uint64_t dropped_at_failure_ = 0;
    // Records are refused: since when it was told, its cause, and the
    // count of losses when it began.
    bool refusing_ = false;
    std::chrono::steady_clock::time_point refusal_told_;
    std::string refusal_cause_;
    std::uint64_t lost_at_refusal_ = 0;
    // The overflow last told, and when.
    std::uint64_t overflow_told_ = 0;
    std::chrono::steady_clock::time_point overflow_told_at_;
    std::atomic<bool> summed_up_{false};
    common::Worker<Item, RecordBytes> worker_;
};

}  // namespace corvid::sidecar
