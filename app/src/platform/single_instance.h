#pragma once

// One running Corvid per application data folder. The first instance holds
// an exclusive lock on a file in that folder and listens on a Unix socket
// beside it; a later launch finds the lock taken, tells the first instance
// through the socket, and ends. Keyed on the folder, so a test with its own
// APPDATA never hands over to the user's running Corvid.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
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

    // The listening socket, for the event loop to watch.
    int listen_fd() const { return listen_fd_; }

    // Takes one waiting hand-over: the second launch's arguments and working
    // folder (which the program ignores, but reads off the socket). None
    // when nothing was waiting.
    std::optional<std::vector<std::string>> accept_handover();

    // Gives the folder up before a restart, so the new process does not take
    // itself for a second launch.
    void release();

private:
    friend Result<InstanceClaim> claim_single_instance(const fs::path&, const std::vector<std::string>&);
    SingleInstance(int lock_fd, int listen_fd, fs::path socket_path);
    int lock_fd_ = -1;
    int listen_fd_ = -1;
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
