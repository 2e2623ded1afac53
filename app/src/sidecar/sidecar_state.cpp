/*
 * Defines the supervisor's process-wide atomic flags and the SidecarAuth record. Every SidecarAuth
 * method takes the same mutex, so a check-and-replace such as replace_token_if or mark_proven
 * reads and changes the fields as one step.
 */
#include "sidecar/sidecar_state.h"

#include <utility>

namespace corvid::supervisor {

std::atomic<bool> sidecar_stop_requested{false};
std::atomic<std::uint32_t> sidecar_restart_count{0};
std::atomic<bool> sidecar_monitor_active{false};
std::atomic<std::uint64_t> sidecar_generation{0};

SidecarAuth::Snapshot SidecarAuth::snapshot() const {
    std::lock_guard lock(mutex_);
    return {token_, port_, proven_, stopped_};
}

void SidecarAuth::replace(std::string token, std::uint16_t port) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
    port_ = port;
    proven_ = false;
}

void SidecarAuth::set_port(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    // Proof is tied to the port: moving to another port withdraws it, while setting the same port
    // keeps it.
    if (port_ != port) proven_ = false;
    port_ = port;
}

bool SidecarAuth::replace_if(const std::function<bool()>& current, std::string token, std::uint16_t port) {
    std::lock_guard lock(mutex_);
    // current() runs under the lock, so it must not call back into this object, or it would block
    // on the non-recursive mutex.
    if (!current()) return false;
    token_ = std::move(token);
    port_ = port;
    proven_ = false;
    return true;
}

bool SidecarAuth::replace_token_if(const std::string& expected, std::string next) {
    std::lock_guard lock(mutex_);
    if (token_ != expected) return false;
    token_ = std::move(next);
    return true;
}

bool SidecarAuth::mark_proven(const std::string& token, std::uint16_t port) {
    std::lock_guard lock(mutex_);
    if (token_ != token || port_ != port) return false;
    proven_ = true;
    // A proven serve clears the stored stop reason, so the page no longer hears of an earlier
    // death.
    stopped_.clear();
    return true;
}

void SidecarAuth::withdraw_proof(const std::string& token) {
    std::lock_guard lock(mutex_);
    if (token_ == token) proven_ = false;
}

void SidecarAuth::set_stopped(std::string reason) {
    std::lock_guard lock(mutex_);
    stopped_ = std::move(reason);
}

void stop_sidecar(SidecarHandle& handle) {
    sidecar_stop_requested.store(true);
    // Raised before the kill, so a supervisor that sees the child end already counts itself
    // superseded and spawns nothing.
    sidecar_generation.fetch_add(1);
    std::unique_ptr<common::Child> child = handle.take();
    if (child) (void)child->kill();
    wake_sidecar_tasks();
}

}  // namespace corvid::supervisor
