#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/worker.h"
#include "sinks/fanout.h"

namespace corvid::sidecar {

// Makes the proxy's records on a thread of its own, from what the forwarding
// path hands over once it has passed the bytes on, so the forwarding
// coroutine never parses a message or builds a record. As the stdio relay's
// recorder does, the thread is woken by the first job after a quiet spell,
// lets the jobs of `gather` come, and hands the round's records to the
// reporter as one batch: jobs that come meanwhile wake nobody. Unbounded, and
// drained when the proxy closes: a job stands for bytes already forwarded.
class RecordMaker {
public:
    using Job = std::function<void(std::vector<nlohmann::json>& records)>;
    static constexpr auto gather = std::chrono::milliseconds(5);

    explicit RecordMaker(RecordFanout& reporter);
    ~RecordMaker();
    RecordMaker(const RecordMaker&) = delete;
    RecordMaker& operator=(const RecordMaker&) = delete;

    void post(Job job);

private:
    void make(std::vector<Job>& round);

    RecordFanout& reporter_;
    std::vector<nlohmann::json> records_;  // the worker's thread's alone
    common::Worker<Job> worker_;
};

}  // namespace corvid::sidecar
