#include "capture/record_maker.h"

#include <utility>

namespace corvid::sidecar {

RecordMaker::RecordMaker(RecordFanout& reporter) : reporter_(reporter), thread_([this] { loop(); }) {}

RecordMaker::~RecordMaker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_one();
    thread_.join();
}

void RecordMaker::post(Job job) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        wake = idle_;
        idle_ = false;
    }
    if (wake) cv_.notify_one();
}

void RecordMaker::loop() {
    std::deque<Job> round;
    std::vector<nlohmann::json> records;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            while (jobs_.empty() && !stopping_) {
                idle_ = true;
                cv_.wait(lock);
            }
            idle_ = false;
            cv_.wait_for(lock, gather, [&] { return stopping_; });
            if (jobs_.empty()) return;  // stopping, with nothing left
            std::swap(round, jobs_);
        }
        for (auto& job : round) job(records);
        round.clear();
        reporter_.report_all(std::move(records));
        records.clear();
    }
}

}  // namespace corvid::sidecar
