#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/worker.h"
#include "store/trace_store.h"

namespace corvid::sidecar {

// Owns the store's one writing connection on a thread of its own. Records
// handed in are written in batches: whatever has queued up while the last
// batch was being written goes into the next transaction, so a burst costs
// a few commits, and a record waits no longer than one batch's write.
// Work runs in the order it was handed in.
class StoreWorker {
public:
    // Called on the writer thread after each committed batch, with the
    // records as stored.
    using StoredFn = std::function<void(std::vector<json>)>;
    // Called on the writer thread once the records are stored: an empty
    // error and the number stored, or the error.
    using DoneFn = std::function<void(std::string error, std::size_t stored)>;
    using Job = std::function<void(TraceStore&)>;

    StoreWorker(std::unique_ptr<TraceStore> store, StoredFn on_stored);
    ~StoreWorker();
    StoreWorker(const StoreWorker&) = delete;
    StoreWorker& operator=(const StoreWorker&) = delete;

    void submit(std::vector<IncomingTrace> traces, DoneFn done);
    // Runs a job (a delete, a query) on the writer's connection, after
    // everything handed in before it.
    void run(Job job);

    // Writes everything queued, then closes the store. Idempotent.
    void stop();

private:
    struct Batch {
        std::vector<IncomingTrace> traces;
        DoneFn done;
    };
    using Item = std::variant<Batch, Job>;

    // On the worker's thread: what was handed in since the last round.
    void work(std::vector<Item>& items);

    std::unique_ptr<TraceStore> store_;
    StoredFn on_stored_;
    common::Worker<Item> worker_;
};

// Checkpoints a store's WAL on a connection and thread of its own, so the
// writer never stalls a batch behind one (a checkpoint syncs the files),
// and starts the log over once it reaches `restart_pages`. The writer's
// connection hands its checkpoints here with request().
class Checkpointer {
public:
    // The WAL's size, in pages, at which a checkpoint starts (SQLite's own
    // automatic threshold).
    static constexpr int wal_pages = 1000;
    // The WAL's size, in pages, from which the log is started over (16 MiB
    // of 4 KiB pages); the writer holds it at twice that.
    static constexpr int bound_pages = 4096;

    explicit Checkpointer(std::unique_ptr<TraceStore> store, int restart_pages = bound_pages);
    ~Checkpointer();
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;

    // Asks for a checkpoint; requests made while one runs share the next.
    void request();
    // Ends the thread and closes its connection. Idempotent.
    void stop();

private:
    // A request for a checkpoint; one waits at most.
    struct Wanted {};

    std::unique_ptr<TraceStore> store_;
    int restart_pages_;
    common::Worker<Wanted> worker_;
};

}  // namespace corvid::sidecar
