#include "capture/record_maker.h"

#include <utility>

namespace corvid::sidecar {

RecordMaker::RecordMaker(RecordFanout& reporter)
    : reporter_(reporter),
      worker_(common::AtStop::drain, {.gather = gather}, [this](std::vector<Job>& round) { make(round); }) {
    worker_.start();
}

RecordMaker::~RecordMaker() { worker_.stop(); }

void RecordMaker::post(Job job) { worker_.push(std::move(job)); }

void RecordMaker::make(std::vector<Job>& round) {
    for (auto& job : round) job(records_);
    reporter_.report_all(std::move(records_));
    records_.clear();
}

}  // namespace corvid::sidecar
