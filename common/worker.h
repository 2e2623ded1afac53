#pragma once

// One thread serving a queue: the shape of every background writer, sender
// and recorder in both programs, so each of them states only its policy.
//
// The contract:
// - Thread-safety: push() and push_all() may be called from any thread, at
//   any time, also before start() and after stop(). start(), stop() and
//   the destructor belong to the owner and are called from one thread at a
//   time. The serve function runs on the worker's thread alone; put_back()
//   and pause() are for it (called from serve), stopping() and dropped()
//   for anyone.
// - Order: items are served in the order they were accepted (items from one
//   thread in the order it pushed them), except for what serve puts back,
//   which goes first again.
// - Bound: the queue holds at most `capacity` units; an item weighs one unit
//   unless the worker is given a weight (bytes, say), and, with a weight, at
//   most `max_items` items as well. A push that would go past either bound
//   is refused: the newest item is the one dropped, and it is counted in
//   dropped(); push_within() first waits a while for room. Callers that
//   must not lose an item give no bound.
// - Batching: the thread sleeps while the queue is empty and is woken by the
//   first item after a quiet spell only, so a busy producer costs no
//   wake-ups. Each round it takes everything queued, or `take_max` items,
//   and hands them to serve in one batch. With `gather`, it first lets a
//   burst gather for that long (or until `take_max` items wait).
// - Stop: stop() refuses new items, waits for a serve that is running to
//   return, then either serves what is still queued (AtStop::drain) or
//   drops it, counted (AtStop::drop); the policy is fixed when the worker is
//   made, so each use says which. stop_within() drains for at most a grace
//   period and drops the rest; stop_draining() drains for as long as serve
//   makes progress (it says so with progressed()), within a bound. A pause
//   in serve keeps its length while the worker drains at stop (retries keep
//   their pace), and ends early once the worker will serve no more. A
//   worker never started serves nothing: its queue is dropped and counted
//   at stop. Stopping twice is harmless; the destructor stops. A worker is
//   started at most once.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace corvid::common {

// What becomes of the queued items when the worker stops.
enum class AtStop {
    drain,  // served first: nothing accepted is lost
    drop,   // discarded, counted in dropped()
};

struct WorkerPolicy {
    static constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();
    // The queue's bound, in units of weight.
    std::size_t capacity = unbounded;
    // Its bound in items, for a worker whose items weigh more than one.
    std::size_t max_items = unbounded;
    // How long a round waits for more items once the first has come.
    std::chrono::milliseconds gather{0};
    // The most items one round takes.
    std::size_t take_max = unbounded;
};

// The weight of an item that has none of its own.
struct OneUnit {
    template <class Item>
    std::size_t operator()(const Item&) const {
        return 1;
    }
};

template <class Item, class Weight = OneUnit>
class Worker {
    using Clock = std::chrono::steady_clock;

public:
    // Serves one round's items (never none), on the worker's thread. It may
    // move them out; the batch is cleared afterwards.
    using Serve = std::function<void(std::vector<Item>& batch)>;

    Worker(AtStop at_stop, WorkerPolicy policy, Serve serve, Weight weight = Weight())
        : at_stop_(at_stop), policy_(policy), serve_(std::move(serve)), weight_of_(std::move(weight)) {}
    ~Worker() { stop(); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Starts the thread; items pushed before wait for it. Called once the
    // owner has everything serve uses.
    void start() {
        std::lock_guard lock(mutex_);
        if (stopping_ || thread_.joinable()) return;
        thread_ = std::thread([this] { loop(); });
    }

    // Queues the item; false when it was refused (the queue is full, or the
    // worker is stopping), and then the item is left as it was.
    bool push(Item&& item) {
        bool accepted = false, wake = false;
        {
            std::lock_guard lock(mutex_);
            accepted = enqueue(item, wake);
        }
        if (wake) cv_.notify_one();
        return accepted;
    }

    // Queues the item as push() does, but when the queue is full waits up
    // to `limit` for the thread to take what it holds: for a producer that
    // would rather slow down than lose an item, and must not stall for
    // ever. An item heavier than the whole bound is refused at once.
    bool push_within(Item&& item, std::chrono::milliseconds limit) {
        bool accepted = false, wake = false;
        {
            std::unique_lock lock(mutex_);
            const std::size_t w = weight_of_(item);
            if (!fits(w) && w <= policy_.capacity) {
                const auto until = Clock::now() + limit;
                while (!stopping_ && thread_.joinable() && !fits(w) && Clock::now() < until) {
                    ++waiting_;
                    room_.wait_until(lock, until);
                    --waiting_;
                }
            }
            accepted = enqueue(item, wake);
        }
        if (wake) cv_.notify_one();
        return accepted;
    }

    // Queues the items under one lock; returns how many were refused.
    std::size_t push_all(std::vector<Item>&& items) {
        std::size_t refused = 0;
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            for (auto& item : items) refused += enqueue(item, wake) ? 0 : 1;
        }
        if (wake) cv_.notify_one();
        return refused;
    }

    // Stops with the worker's own policy (see AtStop).
    void stop() { stop_until(Clock::time_point::max(), Clock::duration::max(), Clock::time_point::max()); }
    // Drains for at most `grace`, then drops what is left. With AtStop::drop,
    // the same as stop().
    void stop_within(std::chrono::milliseconds grace) {
        const auto give_up = Clock::now() + grace;
        stop_until(give_up, grace, give_up);
    }
    // Drains while serve makes progress: what is left once `idle` has passed
    // since the stop or since serve last said progressed(), or `bound` since
    // the stop, is dropped. A round that is under way when time runs out is
    // waited for, as at any stop. With AtStop::drop, the same as stop().
    void stop_draining(std::chrono::milliseconds idle, std::chrono::milliseconds bound) {
        const auto now = Clock::now();
        stop_until(now + std::min(idle, bound), idle, now + bound);
    }

    // From serve: this round got somewhere (the receiver took items), which
    // gives a stop_draining() stop another `idle` from now, within its bound.
    void progressed() {
        std::lock_guard lock(mutex_);
        if (!stopping_) return;
        const auto now = Clock::now();
        give_up_ = std::max(give_up_, bound_ - now > idle_grace_ ? now + idle_grace_ : bound_);
    }

    // From serve: puts items back at the front of the queue, to be served
    // first in the next round. The bound holds: what came last goes, as a
    // push that finds the queue full does.
    template <class It>
    void put_back(It first, It last) {
        std::lock_guard lock(mutex_);
        for (auto it = first; it != last; ++it) weight_ += weight_of_(*it);
        queue_.insert(queue_.begin(), first, last);
        while ((weight_ > policy_.capacity || queue_.size() > policy_.max_items) && !queue_.empty()) {
            weight_ -= weight_of_(queue_.back());
            queue_.pop_back();
            ++dropped_;
        }
    }

    // From serve: waits for `period`, or less once the worker is stopping
    // and will serve no more (it drops at stop, or its grace has run out).
    // While it drains at stop the pause keeps its length, so that a serve
    // that retries does not retry faster then. True when the worker is
    // stopping.
    bool pause(std::chrono::milliseconds period) {
        std::unique_lock lock(mutex_);
        const auto end = Clock::now() + period;
        for (;;) {
            const auto now = Clock::now();
            if (stopping_ && (at_stop_ == AtStop::drop || now >= give_up_)) return true;
            if (now >= end) return stopping_;
            cv_.wait_until(lock, stopping_ ? std::min(end, give_up_) : end);
        }
    }

    bool stopping() const {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    // Items refused or dropped so far.
    std::uint64_t dropped() const {
        std::lock_guard lock(mutex_);
        return dropped_;
    }

private:
    // With the lock held: whether an item of weight `w` has room.
    bool fits(std::size_t w) const { return w <= policy_.capacity - weight_ && queue_.size() < policy_.max_items; }

    // With the lock held. Moves the item in only when it is accepted; sets
    // `wake` when the thread must be woken.
    bool enqueue(Item& item, bool& wake) {
        const std::size_t w = weight_of_(item);
        if (stopping_ || !fits(w)) {
            ++dropped_;
            return false;
        }
        queue_.push_back(std::move(item));
        weight_ += w;
        if (idle_) {
            idle_ = false;
            wake = true;
        } else if (queue_.size() == policy_.take_max) {
            // A full round goes at once.
            wake = true;
        }
        return true;
    }

    // `give_up`: when draining ends unless serve makes progress; `idle` and
    // `bound`: how far progress moves it, and the furthest it goes.
    void stop_until(Clock::time_point give_up, Clock::duration idle, Clock::time_point bound) {
        {
            std::lock_guard lock(mutex_);
            if (!stopping_) {
                stopping_ = true;
                give_up_ = give_up;
                idle_grace_ = idle;
                bound_ = bound;
            }
            if (!thread_.joinable()) {
                // Never started: nothing serves the queue.
                dropped_ += queue_.size();
                queue_.clear();
                weight_ = 0;
            }
        }
        cv_.notify_one();
        room_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    void loop() {
        std::vector<Item> batch;
        for (;;) {
            bool room = false;
            {
                std::unique_lock lock(mutex_);
                while (!stopping_ && queue_.empty()) {
                    idle_ = true;
                    cv_.wait(lock);
                }
                idle_ = false;
                if (policy_.gather.count() > 0) {
                    cv_.wait_for(lock, policy_.gather, [&] { return stopping_ || queue_.size() >= policy_.take_max; });
                }
                if (stopping_ && (queue_.empty() || at_stop_ == AtStop::drop || Clock::now() >= give_up_)) {
                    dropped_ += queue_.size();
                    queue_.clear();
                    weight_ = 0;
                    return;
                }
                while (!queue_.empty() && batch.size() < policy_.take_max) {
                    weight_ -= weight_of_(queue_.front());
                    batch.push_back(std::move(queue_.front()));
                    queue_.pop_front();
                }
                room = waiting_ > 0;
            }
            if (room) room_.notify_all();
            serve_(batch);
            batch.clear();
        }
    }

    const AtStop at_stop_;
    const WorkerPolicy policy_;
    Serve serve_;
    Weight weight_of_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable room_;  // for producers waiting in push_within
    std::size_t waiting_ = 0;
    std::deque<Item> queue_;
    std::size_t weight_ = 0;  // of what is queued
    std::uint64_t dropped_ = 0;
    bool idle_ = false;  // the thread waits for a first item
    bool stopping_ = false;
    Clock::time_point give_up_{};
    Clock::duration idle_grace_{};  // what progress at stop adds
    Clock::time_point bound_{};
    std::thread thread_;
};

}  // namespace corvid::common
