#include "capture/record_budget.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvid::sidecar {

namespace asio = boost::asio;

void RecordBudget::give(std::size_t n) {
    held_ -= n;
    // Waiters count themselves before they look at the budget, so either
    // they see what was given back or this sees them.
    if (waiting_.load() > 0) asio::post(ioc_, [this] { wake_all(); });
}

void RecordBudget::wake_all() {
    for (auto* timer : waiters_) timer->cancel();
}

asio::awaitable<bool> RecordBudget::room_within(std::size_t mine, std::chrono::milliseconds limit) {
    if (!crowded(mine)) co_return true;
    const auto until = std::chrono::steady_clock::now() + limit;
    asio::steady_timer timer(ioc_);
    auto at = waiters_.insert(waiters_.end(), &timer);
    ++waiting_;
    while (crowded(mine) && std::chrono::steady_clock::now() < until) {
        timer.expires_at(until);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    --waiting_;
    waiters_.erase(at);
    co_return !crowded(mine);
}

}  // namespace corvid::sidecar
