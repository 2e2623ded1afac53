#pragma once

// The state the serve sidecar's supervision shares with the rest of the
// back end: the auth token and port, the handle of the running serve child,
// and the process-wide flags of the supervisor.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/process.h"
#include "common/sidecar_protocol.h"

namespace corvid::supervisor {

// The token that the program, the page and the sidecar share, and the
// sidecar's port. Token "" and port 8765 until set-up has run.
class SidecarAuth {
public:
    struct Snapshot {
        std::string token;
        std::uint16_t port = sidecar_protocol::default_ws_port;
    };

    Snapshot snapshot() const;
    // Set-up, stop_proxy: both fields at once.
    void replace(std::string token, std::uint16_t port);
    // Proxy mode: the page dials the port that the live feed is on now.
    void set_port(std::uint16_t port);
    // A rotation: stores `next` only while the token is still `expected`.
    bool replace_token_if(const std::string& expected, std::string next);

private:
    mutable std::mutex mutex_;
    std::string token_;
    std::uint16_t port_ = sidecar_protocol::default_ws_port;
};

// The handle of the running serve sidecar, if any.
using SidecarHandle = common::ChildSlot;

// Set by stop_sidecar; cleared by set-up and stop_proxy. While it is set the
// supervisor starts no serve sidecar.
extern std::atomic<bool> sidecar_stop_requested;
// Restarts since the last reset (set-up, stop_proxy, a long run).
extern std::atomic<std::uint32_t> sidecar_restart_count;
// Set while a supervisor runs.
extern std::atomic<bool> sidecar_monitor_active;
// Raised by every stop_sidecar and stop_proxy: a supervisor (and its token
// rotation) started under an older value spawns nothing more.
extern std::atomic<std::uint64_t> sidecar_generation;

// Sets the stop flag, then takes the serve child out of the handle and kills
// it. Waits for nothing and reports nothing.
void stop_sidecar(SidecarHandle& handle);

// Wakes the sleeping token rotations so they see a stop at once.
void wake_sidecar_tasks();

}  // namespace corvid::supervisor
