#include "lib/run_time.h"

#include <algorithm>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace corvid::lib {

boost::asio::thread_pool& run_time() {
    // Never destroyed: the pool's destructor would join its workers.
    static auto* pool = new boost::asio::thread_pool(std::max(4u, std::thread::hardware_concurrency()));
    return *pool;
}

void spawn_task(std::function<void()> task) { boost::asio::post(run_time(), std::move(task)); }

boost::asio::io_context& service_loop() {
    // Never destroyed or stopped, as the pool: the process ends with it.
    static auto* loop = [] {
        auto* context = new boost::asio::io_context(1);
        std::thread([context] {
            auto work = boost::asio::make_work_guard(*context);
            context->run();
        }).detach();
        return context;
    }();
    return *loop;
}

}  // namespace corvid::lib
