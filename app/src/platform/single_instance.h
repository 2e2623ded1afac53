#pragma once

// One running Corvid per application data folder. The first instance holds
// an exclusive lock on a file in that folder and listens on a Unix socket
// beside it; a later launch finds the lock taken, tells the first instance
// through the socket, and ends. Keyed on the folder, so a test with its own
// APPDATA never hands over to the user's running Corvid.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"

namespace corvid::platform {

namespace fs = std::filesystem;

struct InstanceClaim;

class SingleInstance {
public:
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // The listening socket (non-blocking).
    int listen_fd() const { return listen_fd_; }

    // Takes one waiting hand-over: the second launch's arguments and working
    // folder (which the program ignores, but reads off the socket). None
    // when nothing was waiting. A client gets `limit` in all to send its
    // message; what came by then is taken.
    std::optional<std::vector<std::string>> accept_handover(std::chrono::milliseconds limit = std::chrono::seconds(1));

    // Takes hand-overs on a thread of its own, so that a client that never
    // finishes cannot hold the event loop; `on_handover` runs on that
    // thread, once per hand-over. Stopped by release().
    void serve(std::function<void(std::vector<std::string>)> on_handover);

    // Gives the folder up before a restart, so the new process does not take
    // itself for a second launch.
    void release();

private:
    friend Result<InstanceClaim> claim_single_instance(const fs::path&, const std::vector<std::string>&);
    SingleInstance(int lock_fd, int listen_fd, fs::path socket_path);
    void stop_serving();
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int stop_fd_ = -1;  // an eventfd that wakes the serving thread to end
    std::thread server_;
    fs::path socket_path_;
};

struct InstanceClaim {
    // Set when we are the first instance.
    std::unique_ptr<SingleInstance> primary;
    // Otherwise true when the running instance was told (the caller then
    // ends with exit code 0).
    bool handed_over = false;
};

// Claims the folder, or hands `args` and the working folder over to the
// instance that holds it. An error only when the folder cannot be used.
Result<InstanceClaim> claim_single_instance(const fs::path& app_data_dir, const std::vector<std::string>& args);

}  // namespace corvid::platform
