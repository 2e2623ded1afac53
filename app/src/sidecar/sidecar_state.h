#pragma once

// The state the serve sidecar's supervision shares with the rest of the
// back end: the auth token and port, the handle of the running serve child,
// and the process-wide flags of the supervisor.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/process.h"
#include "common/sidecar_protocol.h"

namespace corvid::supervisor {

// The token of the serve sidecar that runs now (each spawn has its own),
// its port, and whether that serve has proved it holds the token (only then
// does the page get it). Token "" and port 8765 until set-up has run.
class SidecarAuth {
public:
    struct Snapshot {
        std::string token;
        std::uint16_t port = sidecar_protocol::default_ws_port;
        bool proven = false;
        // Why serve last stopped for good (the sidecar-dead reason), until a
        // serve proves itself: a page that loads after the event still
        // hears of it. Empty: none.
        std::string stopped;
    };

    Snapshot snapshot() const;
    // A new spawn (set-up, a restart, a port change, proxy mode, stop_proxy):
    // both fields at once, not proven yet.
    void replace(std::string token, std::uint16_t port);
    // The same while `current()` (asked under the lock) holds: a restart
    // stores its token only while its supervision is still the one wanted.
    bool replace_if(const std::function<bool()>& current, std::string token, std::uint16_t port);
    // Proxy mode: the page dials the port that the live feed is on now.
    void set_port(std::uint16_t port);
    // A rotation: stores `next` only while the token is still `expected`.
    bool replace_token_if(const std::string& expected, std::string next);
    // The serve holding `token` on `port` proved itself; false when a newer
    // spawn replaced them meanwhile.
    bool mark_proven(const std::string& token, std::uint16_t port);
    // The serve holding `token` ended: its proof is over (the page gets ""
    // until a serve proves itself again), unless a newer spawn or a
    // rotation replaced the token meanwhile.
    void withdraw_proof(const std::string& token);
    void set_stopped(std::string reason);

private:
    mutable std::mutex mutex_;
    std::string token_;
    std::uint16_t port_ = sidecar_protocol::default_ws_port;
    bool proven_ = false;
    std::string stopped_;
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
