#include "store/store_worker.h"

#include "common/diagnostics.h"

namespace corvid::sidecar {

StoreWorker::StoreWorker(std::unique_ptr<TraceStore> store, StoredFn on_stored)
    : store_(std::move(store)), on_stored_(std::move(on_stored)),
      // Unbounded: nothing handed in is refused while the store is open.
      // At stop, everything queued is written first. Each round takes all
      // that has queued up.
      worker_(common::AtStop::drain, {}, [this](std::vector<Item>& items) { work(items); }) {
    worker_.start();
}

StoreWorker::~StoreWorker() { stop(); }

void StoreWorker::submit(std::vector<IncomingTrace> traces, DoneFn done) {
    Item item{Batch{std::move(traces), std::move(done)}};
    if (worker_.push(std::move(item))) return;
    // Refused, and so left as it was.
    if (auto& refused = std::get<Batch>(item).done) refused("the trace store is closing", 0);
}

void StoreWorker::run(Job job) { worker_.push(Item{std::move(job)}); }

void StoreWorker::stop() {
    worker_.stop();
    store_.reset();
}

void StoreWorker::work(std::vector<Item>& items) {
    for (std::size_t next = 0; next < items.size();) {
        if (auto* job = std::get_if<Job>(&items[next])) {
            (*job)(*store_);
            ++next;
            continue;
        }
        // Consecutive batches share one transaction.
        std::vector<IncomingTrace> traces;
        std::vector<std::pair<DoneFn, std::size_t>> waiters;
        while (next < items.size() && std::holds_alternative<Batch>(items[next])) {
            auto& b = std::get<Batch>(items[next]);
            waiters.emplace_back(std::move(b.done), b.traces.size());
            for (auto& t : b.traces) traces.push_back(std::move(t));
            ++next;
        }
        auto stored = store_->insert_taking(traces);
        if (!stored) {
            // Told by whoever handed the batch in, without a line per batch.
            for (auto& [done, n] : waiters) {
                if (done) done(stored.error(), 0);
            }
            continue;
        }
        for (size_t i = 0; i < traces.size() && i < stored->size(); ++i) {
            if (traces[i].on_stored && !(*stored)[i].is_null()) traces[i].on_stored((*stored)[i]);
        }
        // Frames go out before the answers, so a caller that has its
        // answer finds the record both in the store and on the feed.
        if (on_stored_ && !stored->empty()) on_stored_(std::move(*stored));
        for (auto& [done, n] : waiters) {
            if (done) done({}, n);
        }
    }
}

Checkpointer::Checkpointer(std::unique_ptr<TraceStore> store, int restart_pages)
    : store_(std::move(store)), restart_pages_(restart_pages),
      // One request waits at most: those made while it waits are refused,
      // so they share it. At stop, a waiting request is dropped.
      worker_(common::AtStop::drop, {.capacity = 1}, [this](std::vector<Wanted>&) {
          if (auto r = store_->checkpoint(restart_pages_); !r)
              common::log_line("checkpointing the trace store failed: " + r.error());
      }) {
    worker_.start();
}

Checkpointer::~Checkpointer() { stop(); }

void Checkpointer::request() { worker_.push(Wanted{}); }

void Checkpointer::stop() {
    worker_.stop();
    store_.reset();
}

}  // namespace corvid::sidecar
