#include "sinks/batch_sender.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "common/diagnostics.h"

namespace corvid::sidecar {

namespace platform = corvid::platform;
using json = nlohmann::json;
using namespace std::chrono_literals;

template <class Item>
BatchSender<Item>::BatchSender(std::string name, std::size_t capacity, std::size_t batch_max,
                               std::chrono::milliseconds gather, SendFn send)
    : name_(std::move(name)), capacity_(capacity), batch_max_(batch_max), gather_(gather), send_(std::move(send)),
      thread_([this] { loop(); }) {}

template <class Item>
BatchSender<Item>::~BatchSender() {
    close(0ms);
}

template <class Item>
bool BatchSender<Item>::enqueue(Item record) {
    if (closing_ || queue_.size() >= capacity_) {
        ++dropped_;
        return false;
    }
    queue_.push_back(std::move(record));
    if (idle_) {
        idle_ = false;
        return true;
    }
    // A full batch goes at once.
    return queue_.size() == batch_max_;
}

template <class Item>
void BatchSender<Item>::push(Item record) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        wake = enqueue(std::move(record));
    }
    if (wake) cv_.notify_one();
}

template <class Item>
void BatchSender<Item>::push_all(std::vector<Item> records) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        for (auto& r : records) wake |= enqueue(std::move(r));
    }
    if (wake) cv_.notify_one();
}

template <class Item>
void BatchSender<Item>::close(std::chrono::milliseconds grace) {
    {
        std::lock_guard lock(mutex_);
        if (!closing_) {
            closing_ = true;
            give_up_ = std::chrono::steady_clock::now() + grace;
        }
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
}

template <class Item>
void BatchSender<Item>::loop() {
    bool failing = false;
    std::uint64_t dropped_at_failure = 0;
    for (;;) {
        std::vector<Item> batch;
        {
            std::unique_lock lock(mutex_);
            while (!closing_ && queue_.empty()) {
                idle_ = true;
                cv_.wait(lock);
            }
            idle_ = false;
            // Let a burst gather for a moment: one post for many records
            // costs the relay's machine far less than one post each, and
            // records that come meanwhile wake nobody.
            if (gather_.count() > 0)
                cv_.wait_for(lock, gather_, [&] { return closing_ || queue_.size() >= batch_max_; });
            if (closing_ && (queue_.empty() || std::chrono::steady_clock::now() >= give_up_)) {
                dropped_ += queue_.size();
                queue_.clear();
                break;
            }
            while (!queue_.empty() && batch.size() < batch_max_) {
                batch.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
        }
        Delivery d = send_(batch);
        d.held = std::min(d.held, batch.size() - d.lost);
        delivered_ += batch.size() - d.lost - d.held;
        dropped_ += d.lost;
        if (d.held > 0) {
            std::unique_lock lock(mutex_);
            queue_.insert(queue_.begin(), std::make_move_iterator(batch.end() - static_cast<std::ptrdiff_t>(d.held)),
                          std::make_move_iterator(batch.end()));
            // Within the queue's bound: what came last goes, as a record
            // that finds the queue full does.
            while (queue_.size() > capacity_) {
                queue_.pop_back();
                ++dropped_;
            }
            cv_.wait_for(lock, 1s, [&] { return closing_; });
            continue;
        }
        if (!d.down) {
            if (failing) {
                failing = false;
                platform::log_line(fmt::format("{}: delivering records again ({} dropped meanwhile)", name_,
                                               dropped_ - dropped_at_failure));
            }
            if (d.lost > 0 && told_.insert(d.error).second) {
                platform::log_line(fmt::format("{}: {} record{} lost: {}", name_, d.lost, d.lost == 1 ? "" : "s", d.error));
            }
        } else {
            if (!failing) {
                failing = true;
                dropped_at_failure = dropped_ - d.lost;
                platform::log_line(fmt::format("{}: cannot deliver records ({}); dropping them until it answers", name_, d.error));
            }
            // A receiver that is down is not hammered: records arriving
            // meanwhile queue up (and overflow) instead.
            std::unique_lock lock(mutex_);
            cv_.wait_for(lock, 200ms, [&] { return closing_; });
        }
    }
    if (dropped_ > 0) {
        platform::log_line(fmt::format("{}: {} records delivered, {} dropped", name_, delivered_.load(), dropped_.load()));
    }
}

template class BatchSender<json>;
template class BatchSender<OutgoingRecord>;

}  // namespace corvid::sidecar
