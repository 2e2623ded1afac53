#pragma once

// The event loop of the desktop shell, as the layers above the platform see
// it: the synchronous commands run on it, and work from other threads is
// handed to it. The shell implements it over GLib's main context
// (gui::main_loop()); tests bring their own.

#include <functional>

namespace corvid::platform {

class EventLoop {
public:
    virtual ~EventLoop() = default;
    // Runs `task` on the loop thread, later.
    virtual void post(std::function<void()> task) = 0;
    virtual bool is_loop_thread() const = 0;
};

}  // namespace corvid::platform
