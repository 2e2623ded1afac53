#include "serve/conformance_runs.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvid::sidecar::serve {

namespace asio = boost::asio;

ConformanceRuns::ConformanceRuns(asio::any_io_executor executor, Start start, Version version)
    : executor_(std::move(executor)), start_(std::move(start)), version_(std::move(version)) {}

asio::awaitable<std::optional<ConformanceRuns::Outcome>> ConformanceRuns::report(std::optional<std::string> session) {
    if (waiting_ >= max_waiting) co_return std::nullopt;
    Runs& runs = runs_[session];
    std::shared_ptr<Run> run;
    if (!runs.running) {
        run = runs.running = std::make_shared<Run>(executor_);
        start(session, run);
    } else if (runs.running->version == version_()) {
        // Nothing has changed since it began: its report is this caller's.
        run = runs.running;
    } else {
        if (!runs.next) runs.next = std::make_shared<Run>(executor_);
        run = runs.next;
    }
    ++waiting_;
    while (!run->outcome) {
        co_await run->done.async_wait(asio::as_tuple(asio::use_awaitable));
        // Given up (its client has gone): its place goes to another caller.
        // The run goes on for the others.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
            --waiting_;
            co_return std::nullopt;
        }
    }
    --waiting_;
    co_return *run->outcome;
}

void ConformanceRuns::start(const std::optional<std::string>& session, const std::shared_ptr<Run>& run) {
    // The version is read before the check's read begins, so the run sees at
    // least every change up to it.
    run->version = version_();
    ++runs_started_;
    start_(session, [this, session, run](Outcome outcome) { finished(session, run, std::move(outcome)); });
}

void ConformanceRuns::finished(const std::optional<std::string>& session, const std::shared_ptr<Run>& run,
                               Outcome outcome) {
    run->outcome = std::move(outcome);
    run->done.cancel();
    auto it = runs_.find(session);
    if (it == runs_.end() || it->second.running != run) return;
    if (it->second.next) {
        it->second.running = std::move(it->second.next);
        it->second.next.reset();
        start(session, it->second.running);
    } else {
        runs_.erase(it);
    }
}

}  // namespace corvid::sidecar::serve
