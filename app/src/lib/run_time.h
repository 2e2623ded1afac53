#pragma once

// The shared multi-threaded run time: every spawned command and every
// background task runs on its worker threads.

#include <functional>

#include <boost/asio/thread_pool.hpp>

namespace corvid::lib {

// Created on first use; lives until the process ends (a task that never
// finishes must not hold up the exit).
boost::asio::thread_pool& run_time();

// Runs `task` on a worker, detached: nothing waits for it or cancels it.
void spawn_task(std::function<void()> task);

}  // namespace corvid::lib
