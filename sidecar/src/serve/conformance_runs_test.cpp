// Who shares which conformance run: driven by hand, with checks that end
// only when the test ends them, so nothing depends on timing.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <vector>

#include "serve/conformance_runs.h"

namespace corvid::sidecar::serve {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using Outcome = ConformanceRuns::Outcome;

class ConformanceRunsTest : public ::testing::Test {
protected:
    struct Started {
        std::optional<std::string> session;
        std::function<void(Outcome)> done;
    };

    // A caller asking for `session`; its answer lands in `answers` when it
    // comes. `cancel`, when given, is how it gives up.
    std::size_t ask(std::optional<std::string> session, asio::cancellation_signal* cancel = nullptr) {
        const std::size_t i = answers_.size();
        answers_.emplace_back();
        asked_.push_back(false);
        auto answered = [this, i](std::exception_ptr e, std::optional<Outcome> r) {
            ASSERT_FALSE(e);
            asked_[i] = true;
            answers_[i] = std::move(r);
        };
        if (cancel) {
            asio::co_spawn(ioc_, runs_.report(std::move(session)),
                           asio::bind_cancellation_slot(cancel->slot(), answered));
        } else {
            asio::co_spawn(ioc_, runs_.report(std::move(session)), answered);
        }
        run_ready();
        return i;
    }

    // Runs what is ready to run (a context that ran out of work stays
    // stopped until restarted).
    void run_ready() {
        ioc_.restart();
        ioc_.poll();
    }

    // Ends the `n`th check started with the report `{"run": n}`.
    void finish(std::size_t n, std::string error = {}) {
        ASSERT_LT(n, started_.size());
        // Taken out first: ending a run may start the next, which adds to `started_`.
        auto done = std::move(started_[n].done);
        done({std::move(error), json{{"run", n}}});
        run_ready();
    }

    json report_of(std::size_t caller) const {
        EXPECT_TRUE(asked_[caller]) << "caller " << caller << " is still waiting";
        return asked_[caller] && answers_[caller] ? answers_[caller]->second : json();
    }

    asio::io_context ioc_;
    std::uint64_t version_ = 0;
    std::vector<Started> started_;
    std::vector<std::optional<Outcome>> answers_;
    std::vector<bool> asked_;
    ConformanceRuns runs_{ioc_.get_executor(),
                          [this](const std::optional<std::string>& s, std::function<void(Outcome)> done) {
                              started_.push_back({s, std::move(done)});
                          },
                          [this] { return version_; }};
};

TEST_F(ConformanceRunsTest, CallersWhileARunIsUnderWayShareItsReport) {
    const auto a = ask(std::nullopt), b = ask(std::nullopt), c = ask(std::nullopt);
    EXPECT_EQ(runs_.runs_started(), 1u);
    EXPECT_EQ(runs_.waiting(), 3u);
    EXPECT_FALSE(asked_[a] || asked_[b] || asked_[c]);
    finish(0);
    for (auto caller : {a, b, c}) EXPECT_EQ(report_of(caller), (json{{"run", 0}}));
    EXPECT_EQ(runs_.waiting(), 0u);

    // Once it has answered, the next caller gets a run of its own.
    const auto d = ask(std::nullopt);
    EXPECT_EQ(runs_.runs_started(), 2u);
    finish(1);
    EXPECT_EQ(report_of(d), (json{{"run", 1}}));
}

TEST_F(ConformanceRunsTest, CallersAfterAChangeWaitForOneNextRunTogether) {
    const auto a = ask(std::nullopt);
    ++version_;  // something is committed while the first run reads
    const auto b = ask(std::nullopt), c = ask(std::nullopt);
    EXPECT_EQ(runs_.runs_started(), 1u) << "the next run starts only once the one under way ends";
    finish(0);
    EXPECT_EQ(report_of(a), (json{{"run", 0}}));
    EXPECT_FALSE(asked_[b] || asked_[c]);
    ASSERT_EQ(runs_.runs_started(), 2u);

    // A caller with no change since the second run began shares it too.
    const auto d = ask(std::nullopt);
    EXPECT_EQ(runs_.runs_started(), 2u);
    finish(1);
    for (auto caller : {b, c, d}) EXPECT_EQ(report_of(caller), (json{{"run", 1}}));
}

TEST_F(ConformanceRunsTest, SessionsAreCheckedApartAndAnErrorReachesEveryCaller) {
    const auto all = ask(std::nullopt), one = ask(std::string("s1")), same = ask(std::string("s1")),
               other = ask(std::string("s2"));
    ASSERT_EQ(started_.size(), 3u);
    EXPECT_EQ(started_[0].session, std::nullopt);
    EXPECT_EQ(started_[1].session, std::optional<std::string>("s1"));
    EXPECT_EQ(started_[2].session, std::optional<std::string>("s2"));
    finish(1, "the store is gone");
    ASSERT_TRUE(asked_[one] && asked_[same]);
    EXPECT_EQ(answers_[one]->first, "the store is gone");
    EXPECT_EQ(answers_[same]->first, "the store is gone");
    EXPECT_FALSE(asked_[all] || asked_[other]);
    finish(0);
    finish(2);
    EXPECT_EQ(report_of(all), (json{{"run", 0}}));
    EXPECT_EQ(report_of(other), (json{{"run", 2}}));
}

TEST_F(ConformanceRunsTest, CallersBeyondTheBoundAreTurnedAwayAtOnce) {
    std::vector<std::size_t> callers;
    for (std::size_t i = 0; i < ConformanceRuns::max_waiting; ++i) callers.push_back(ask(std::nullopt));
    const auto refused = ask(std::nullopt);
    ASSERT_TRUE(asked_[refused]);
    EXPECT_FALSE(answers_[refused]);
    EXPECT_EQ(runs_.runs_started(), 1u);
    finish(0);
    for (auto caller : callers) EXPECT_EQ(report_of(caller), (json{{"run", 0}}));
    // With room again, a caller is served.
    const auto later = ask(std::nullopt);
    finish(1);
    EXPECT_EQ(report_of(later), (json{{"run", 1}}));
}

TEST_F(ConformanceRunsTest, ACallerThatGivesUpLeavesItsPlaceAndTheRunGoesOnForTheOthers) {
    asio::cancellation_signal gone;
    const auto stays = ask(std::nullopt), leaves = ask(std::nullopt, &gone);
    EXPECT_EQ(runs_.waiting(), 2u);
    gone.emit(asio::cancellation_type::terminal);
    run_ready();
    ASSERT_TRUE(asked_[leaves]) << "a caller that gave up is answered at once";
    EXPECT_FALSE(answers_[leaves]);
    EXPECT_EQ(runs_.waiting(), 1u);
    EXPECT_FALSE(asked_[stays]);
    finish(0);
    EXPECT_EQ(report_of(stays), (json{{"run", 0}}));
    EXPECT_EQ(runs_.waiting(), 0u);
}

}  // namespace
}  // namespace corvid::sidecar::serve
