#pragma once

// The conformance check for everyone who asks at once. A check over a large
// store takes seconds; callers who ask while one runs wait for its report
// instead of queueing runs of their own. A run only answers callers who came
// before anything changed in the store since it began: the others wait for
// the next run, which all of them share. Lives on the network thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace corvid::sidecar::serve {

class ConformanceRuns {
public:
    // A check's outcome: its error text (empty on success) and the report.
    using Outcome = std::pair<std::string, nlohmann::json>;
    // Starts a check of one session (none: every record); `done` is called
    // on the network thread with its outcome.
    using Start = std::function<void(const std::optional<std::string>& session, std::function<void(Outcome)> done)>;
    // The store's version: it changes whenever something is committed to it.
    using Version = std::function<std::uint64_t()>;

    // At most this many callers wait at once, so that the copies of a report
    // (up to some hundreds of KiB each) answered at once stay bounded.
    static constexpr std::size_t max_waiting = 64;

    ConformanceRuns(boost::asio::any_io_executor executor, Start start, Version version);

    // The report for `session`, from a run that began after every change
    // committed before this call; none when `max_waiting` callers wait
    // already, or when the caller is cancelled while it waits.
    boost::asio::awaitable<std::optional<Outcome>> report(std::optional<std::string> session);

    std::uint64_t runs_started() const { return runs_started_; }
    std::size_t waiting() const { return waiting_; }

private:
    struct Run {
        explicit Run(boost::asio::any_io_executor ex) : done(ex, boost::asio::steady_timer::time_point::max()) {}
        std::uint64_t version = 0;
        boost::asio::steady_timer done;  // cancelled once `outcome` is in
        std::optional<Outcome> outcome;
    };
    // The run under way for one session (or all) and the one to follow it.
    struct Runs {
        std::shared_ptr<Run> running;
        std::shared_ptr<Run> next;
    };

    void start(const std::optional<std::string>& session, const std::shared_ptr<Run>& run);
    void finished(const std::optional<std::string>& session, const std::shared_ptr<Run>& run, Outcome outcome);

    boost::asio::any_io_executor executor_;
    Start start_;
    Version version_;
    std::map<std::optional<std::string>, Runs> runs_;
    std::uint64_t runs_started_ = 0;
    std::size_t waiting_ = 0;
};

}  // namespace corvid::sidecar::serve
