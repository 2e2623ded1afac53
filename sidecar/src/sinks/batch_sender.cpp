#include "sinks/batch_sender.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "common/diagnostics.h"

namespace corvid::sidecar {

using json = nlohmann::json;
using namespace std::chrono_literals;

// How long a sender waits before it tries a receiver again.
constexpr auto retry_pause = 1s;
// How often at most the count of refused records is told while it grows.
constexpr auto refusal_spell = 10s;

namespace {

// What a value holds beside its texts.
constexpr std::size_t value_overhead = 16;

std::size_t bytes_of(const json& value) {
    std::size_t n = value_overhead;
    if (value.is_string()) {
        n += value.get_ref<const std::string&>().size();
    } else if (value.is_object()) {
        for (const auto& [key, member] : value.items()) n += key.size() + bytes_of(member);
    } else if (value.is_array()) {
        for (const auto& element : value) n += bytes_of(element);
    }
    return n;
}

}  // namespace

std::size_t RecordBytes::operator()(const json& record) const { return bytes_of(record); }

std::size_t RecordBytes::operator()(const OutgoingRecord& record) const {
    return record.text.size() + (record.record.is_null() ? 0 : bytes_of(record.record));
}

template <class Item>
BatchSender<Item>::BatchSender(std::string name, std::size_t capacity, std::size_t batch_max,
                               std::chrono::milliseconds gather, SendFn send, std::size_t capacity_bytes)
    : name_(std::move(name)), send_(std::move(send)),
      // What is queued at close goes out while the receiver takes it (see
      // close()); a record that finds the queue full is dropped and
      // counted. A burst gathers for a moment: one post for many records
      // costs the relay's machine far less than one post each, and records
      // that come meanwhile wake nobody. A full batch goes at once.
      worker_(common::AtStop::drain,
              {.capacity = capacity_bytes, .max_items = capacity, .gather = gather, .take_max = batch_max},
              [this](std::vector<Item>& batch) { deliver(batch); }) {
    worker_.start();
}

template <class Item>
BatchSender<Item>::~BatchSender() {
    close(0ms, 0ms);
}

template <class Item>
void BatchSender<Item>::push(Item record) {
    worker_.push(std::move(record));
}

template <class Item>
void BatchSender<Item>::push_all(std::vector<Item> records) {
    worker_.push_all(std::move(records));
}

template <class Item>
void BatchSender<Item>::push_all_within(std::vector<Item> records, std::chrono::milliseconds limit) {
    for (auto& record : records) worker_.push_within(std::move(record), limit);
}

template <class Item>
void BatchSender<Item>::close(std::chrono::milliseconds grace, std::chrono::milliseconds bound) {
    const std::uint64_t dropped_before = worker_.dropped();
    worker_.stop_draining(grace, bound);
    if (summed_up_.exchange(true)) return;
    if (const auto dropped_now = dropped(); dropped_now > 0) {
        // What the queue still held when the receiver stopped taking it (or
        // the bound ran out) is told apart from what was lost before.
        const std::uint64_t left = worker_.dropped() - dropped_before;
        std::string line = fmt::format("{}: {} records delivered, {} dropped", name_, delivered_.load(), dropped_now);
        if (left > 0) line += fmt::format(", {} of them left undelivered at close", left);
        common::log_line(line);
    }
}

template <class Item>
void BatchSender<Item>::tell_overflow() {
    // Records a full queue refused, or that held records pushed out: told
    // when the first goes, then with the count every ten seconds while more
    // go, on this thread (never the caller's).
    const std::uint64_t overflowed = worker_.dropped();
    if (overflowed == overflow_told_) return;
    const auto now = std::chrono::steady_clock::now();
    if (overflow_told_ != 0 && now - overflow_told_at_ < refusal_spell) return;
    overflow_told_ = overflowed;
    overflow_told_at_ = now;
    common::log_line(fmt::format("{}: {} record{} dropped so far: the queue of records waiting to go is full", name_,
                                 overflowed, overflowed == 1 ? "" : "s"));
}

template <class Item>
void BatchSender<Item>::deliver(std::vector<Item>& batch) {
    tell_overflow();
    Delivery d = send_(batch);
    d.held = std::min(d.held, batch.size() - d.lost);
    const std::size_t taken = batch.size() - d.lost - d.held;
    delivered_ += taken;
    lost_ += d.lost;
    // A receiver that took records, or answered for all of them, keeps a
    // closing sender going.
    if (taken > 0 || (!d.down && d.held == 0)) worker_.progressed();
    if (d.held > 0) {
        // Held records are tried again first, within the queue's bound,
        // after a second.
        worker_.put_back(std::make_move_iterator(batch.end() - static_cast<std::ptrdiff_t>(d.held)),
                         std::make_move_iterator(batch.end()));
        tell_overflow();
        worker_.pause(retry_pause);
        return;
    }
    if (!d.down) {
        if (failing_) {
            failing_ = false;
            common::log_line(fmt::format("{}: delivering records again ({} dropped meanwhile)", name_,
                                         dropped() - dropped_at_failure_));
        }
        const auto now = std::chrono::steady_clock::now();
        if (d.lost > 0 && (!refusing_ || refusal_cause_ != d.error)) {
            if (!refusing_) lost_at_refusal_ = lost_ - d.lost;
            refusing_ = true;
            refusal_cause_ = d.error;
            refusal_told_ = now;
            common::log_line(fmt::format("{}: {} record{} lost: {}", name_, d.lost, d.lost == 1 ? "" : "s", d.error));
        } else if (d.lost > 0 && now - refusal_told_ >= refusal_spell) {
            refusal_told_ = now;
            common::log_line(fmt::format("{}: {} records lost so far: {}", name_, lost_ - lost_at_refusal_, d.error));
        } else if (d.lost == 0 && taken > 0 && refusing_) {
            refusing_ = false;
            common::log_line(
                fmt::format("{}: records taken again ({} lost meanwhile)", name_, lost_ - lost_at_refusal_));
        }
    } else {
        if (!failing_) {
            failing_ = true;
            dropped_at_failure_ = dropped() - d.lost;
            common::log_line(
                fmt::format("{}: cannot deliver records ({}); dropping them until it answers", name_, d.error));
        }
        // A receiver that is down is not hammered, at close neither: one
        // try a second, and records arriving meanwhile queue up (and
        // overflow) instead.
        worker_.pause(retry_pause);
    }
}

template class BatchSender<json>;
template class BatchSender<OutgoingRecord>;

}  // namespace corvid::sidecar
