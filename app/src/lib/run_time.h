#pragma once

// The back end's threads and what each owns:
// - the UI thread (GLib's main loop; platform/gui.h): the window, the web
//   view and the bridge, the tray, the dialogs (which answer from there),
//   and the command rows that run inline;
// - the service loop: one thread with one io_context, for what lives as
//   long as the program: the serve sidecar's supervision and its token
//   rotation timer, the proxy's output reader, and the intercepts'
//   children, the update timer and the intercept restore as they come;
//   its handlers never wait for anything;
// - the pool: the spawned command rows and other work that finishes (a
//   rotation's request, the rest of an import after its dialog).

#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace corvid::lib {

// The pool. Created on first use; lives until the process ends.
boost::asio::thread_pool& run_time();

// Runs `task` on a worker of the pool, detached: nothing waits for it or
// cancels it. The task finishes.
void spawn_task(std::function<void()> task);

// The service loop: started on first use; runs until the process ends.
boost::asio::io_context& service_loop();

}  // namespace corvid::lib
