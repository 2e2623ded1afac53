#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/record_budget.h"
#include "common/worker.h"
#include "sinks/fanout.h"

namespace corvid::sidecar {

// Makes the proxy's records on a thread of its own, from what the forwarding
// path hands over once it has passed the bytes on, so the forwarding
// coroutine never parses a message or builds a record. As the stdio relay's
// recorder does, the thread is woken by the first job after a quiet spell,
// lets the jobs of `gather` come, and hands the round's records to the
// reporter in one batch (large ones as they are made): jobs that come
// meanwhile wake nobody. A sink whose queue is full holds the thread up to
// `wait_limit` for room, and a job's share of the proxy's record budget is
// given back once its records have been handed on (or given up), so the
// proxy reads no faster than its records go. Unbounded in jobs, and drained
// when the proxy closes: a job stands for bytes already forwarded.
class RecordMaker {
public:
    using Job = std::function<void(std::vector<nlohmann::json>& records)>;
    static constexpr auto gather = std::chrono::milliseconds(5);
    // Records made of this many bytes at least go on before the round's others.
    static constexpr std::size_t hand_on_bytes = 4u << 20;

    RecordMaker(RecordFanout& reporter, std::chrono::milliseconds wait_limit);
    ~RecordMaker();
    RecordMaker(const RecordMaker&) = delete;
    RecordMaker& operator=(const RecordMaker&) = delete;

    // `share`: the budget the job's bytes hold, given back once it is done.
    void post(Job job, BudgetShare share = {});
    // Makes the records of every job posted so far, hands them on and
    // stops; later jobs are not made.
    void finish() { worker_.stop(); }

private:
    struct Posted {
        Job job;
        BudgetShare share;
    };
    void make(std::vector<Posted>& round);
    void hand_on();

    RecordFanout& reporter_;
    const std::chrono::milliseconds wait_limit_;
    std::vector<nlohmann::json> records_;  // the worker's thread's alone
    common::Worker<Posted> worker_;
};

}  // namespace corvid::sidecar
