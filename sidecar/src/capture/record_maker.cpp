#include "capture/record_maker.h"

#include <utility>

namespace corvid::sidecar {

RecordMaker::RecordMaker(RecordFanout& reporter, std::chrono::milliseconds wait_limit)
    : reporter_(reporter), wait_limit_(wait_limit),
      worker_(common::AtStop::drain, {.gather = gather}, [this](std::vector<Posted>& round) { make(round); }) {
    worker_.start();
}

RecordMaker::~RecordMaker() { worker_.stop(); }

void RecordMaker::post(Job job, BudgetShare share) { worker_.push(Posted{std::move(job), std::move(share)}); }

void RecordMaker::make(std::vector<Posted>& round) {
    // Jobs whose bytes are held back, not yet handed on.
    std::size_t from = 0, bytes = 0;
    for (std::size_t i = 0; i < round.size(); ++i) {
        round[i].job(records_);
        // What the job held goes with it (its records are in records_).
        round[i].job = nullptr;
        bytes += round[i].share.size();
        if (bytes < hand_on_bytes) continue;
        hand_on();
        for (; from <= i; ++from) round[from].share.release_moved();
        bytes = 0;
    }
    hand_on();
    for (; from < round.size(); ++from) round[from].share.release_moved();
}

void RecordMaker::hand_on() {
    if (records_.empty()) return;
    reporter_.report_all_within(std::move(records_), wait_limit_);
    records_.clear();
}

}  // namespace corvid::sidecar
