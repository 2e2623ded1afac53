#include "store/store_worker.h"

#include "common/diagnostics.h"

namespace corvid::sidecar {

StoreWorker::StoreWorker(std::unique_ptr<TraceStore> store, StoredFn on_stored)
    : store_(std::move(store)), on_stored_(std::move(on_stored)) {
    thread_ = std::thread([this] { loop(); });
}

StoreWorker::~StoreWorker() { stop(); }

void StoreWorker::submit(std::vector<IncomingTrace> traces, DoneFn done) {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            queue_.emplace_back(Batch{std::move(traces), std::move(done)});
            cv_.notify_one();
            return;
        }
    }
    if (done) done("the trace store is closing", 0);
}

void StoreWorker::run(Job job) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.emplace_back(std::move(job));
    cv_.notify_one();
}

void StoreWorker::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    store_.reset();
}

void StoreWorker::loop() {
    for (;;) {
        std::deque<Item> work;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty() && stopping_) return;
            work.swap(queue_);
        }
        while (!work.empty()) {
            if (auto* job = std::get_if<Job>(&work.front())) {
                (*job)(*store_);
                work.pop_front();
                continue;
            }
            // Consecutive batches share one transaction.
            std::vector<IncomingTrace> traces;
            std::vector<std::pair<DoneFn, std::size_t>> waiters;
            while (!work.empty() && std::holds_alternative<Batch>(work.front())) {
                auto& b = std::get<Batch>(work.front());
                waiters.emplace_back(std::move(b.done), b.traces.size());
                for (auto& t : b.traces) traces.push_back(std::move(t));
                work.pop_front();
            }
            auto stored = store_->insert_taking(traces);
            if (!stored) {
                platform::log_line("storing " + std::to_string(traces.size()) + " record(s) failed: " + stored.error());
                for (auto& [done, n] : waiters) {
                    if (done) done(stored.error(), 0);
                }
                continue;
            }
            for (size_t i = 0; i < traces.size() && i < stored->size(); ++i) {
                if (traces[i].on_stored) traces[i].on_stored((*stored)[i]);
            }
            // Frames go out before the answers, so a caller that has its
            // answer finds the record both in the store and on the feed.
            if (on_stored_ && !stored->empty()) on_stored_(std::move(*stored));
            for (auto& [done, n] : waiters) {
                if (done) done({}, n);
            }
        }
    }
}

Checkpointer::Checkpointer(std::unique_ptr<TraceStore> store) : store_(std::move(store)) {
    thread_ = std::thread([this] { loop(); });
}

Checkpointer::~Checkpointer() { stop(); }

void Checkpointer::request() {
    std::lock_guard lock(mutex_);
    wanted_ = true;
    cv_.notify_one();
}

void Checkpointer::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    store_.reset();
}

void Checkpointer::loop() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return stopping_ || wanted_; });
            if (stopping_) return;
            wanted_ = false;
        }
        if (auto r = store_->checkpoint(); !r) platform::log_line("checkpointing the trace store failed: " + r.error());
    }
}

}  // namespace corvid::sidecar
