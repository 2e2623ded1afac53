#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>

namespace corvid::sidecar {

// What the HTTP proxy holds for records it has not yet handed to its sinks
// (events' data, JSON answers kept whole, records being made), across all
// its connections, within one bound. Bytes are taken on the proxy's thread
// as they are kept and given back from any thread once their records have
// gone on; a connection that finds the bound reached waits before it reads
// more from its upstream, so what the proxy holds grows no further while
// its records cannot go on.
class RecordBudget {
public:
    RecordBudget(boost::asio::io_context& ioc, std::size_t bound) : ioc_(ioc), bound_(bound) {}
    RecordBudget(const RecordBudget&) = delete;
    RecordBudget& operator=(const RecordBudget&) = delete;

    std::size_t bound() const { return bound_; }
    std::size_t held() const { return held_.load(); }

    // Any thread.
    void take(std::size_t n) {
        held_ += n;
        taken_ += n;
    }
    // All ever taken.
    std::uint64_t taken() const { return taken_.load(); }
    void give(std::size_t n);
    // `n` bytes given back because their records went on (not given up):
    // what a waiter looks at to know the records move.
    void give_moved(std::size_t n) {
        moved_ += n;
        give(n);
    }
    std::uint64_t moved() const { return moved_.load(); }

    // Whether a holder of `mine` of it is held up by others: the budget is
    // spent, and not by that holder alone (whose answer could otherwise
    // never end).
    bool crowded(std::size_t mine) const {
        const std::size_t now = held_.load();
        return now >= bound_ && now > mine;
    }

    // On the proxy's thread: waits until a holder of `mine` is no longer
    // crowded, or `limit` has passed; true when it is not. Other
    // connections go on meanwhile.
    boost::asio::awaitable<bool> room_within(std::size_t mine, std::chrono::milliseconds limit);

private:
    void wake_all();

    boost::asio::io_context& ioc_;
    const std::size_t bound_;
    std::atomic<std::size_t> held_{0};
    std::atomic<std::uint64_t> taken_{0};
    std::atomic<std::uint64_t> moved_{0};
    std::atomic<std::size_t> waiting_{0};
    std::list<boost::asio::steady_timer*> waiters_;  // the proxy's thread's alone
};

// A share of the budget, given back when it goes: it travels with the bytes
// it stands for (into a record maker's job).
class BudgetShare {
public:
    BudgetShare() = default;
    BudgetShare(RecordBudget& budget, std::size_t n) : budget_(&budget), n_(n) { budget.take(n); }
    BudgetShare(BudgetShare&& o) noexcept : budget_(o.budget_), n_(o.n_) { o.n_ = 0; }
    BudgetShare& operator=(BudgetShare&& o) noexcept {
        if (this != &o) {
            release();
            budget_ = o.budget_;
            n_ = o.n_;
            o.n_ = 0;
        }
        return *this;
    }
    ~BudgetShare() { release(); }

    std::size_t size() const { return n_; }
    // Holds `n` bytes from now on, taking or giving back the difference.
    void resize(std::size_t n) {
        if (!budget_) return;
        if (n > n_) budget_->take(n - n_);
        if (n < n_) budget_->give(n_ - n);
        n_ = n;
    }
    void release() { resize(0); }
    // Gives all back once its records have gone on.
    void release_moved() {
        if (budget_ && n_ > 0) budget_->give_moved(n_);
        n_ = 0;
    }

private:
    RecordBudget* budget_ = nullptr;
    std::size_t n_ = 0;
};

}  // namespace corvid::sidecar
