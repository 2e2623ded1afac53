#include "lib/run_time.h"

#include <algorithm>
#include <thread>

#include <boost/asio/post.hpp>

namespace corvid::lib {

boost::asio::thread_pool& run_time() {
    // Never destroyed: the pool's destructor would join its workers.
    static auto* pool = new boost::asio::thread_pool(std::max(4u, std::thread::hardware_concurrency()));
    return *pool;
}

void spawn_task(std::function<void()> task) { boost::asio::post(run_time(), std::move(task)); }

}  // namespace corvid::lib
