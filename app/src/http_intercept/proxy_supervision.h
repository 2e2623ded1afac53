#pragma once

// The supervision's parts that the launch and the commands use: a proxy
// kept as the key's own and watched, an earlier run's proxy taken out of
// the adopted ones, kept or ended, and the give-up that puts the client's
// file back. For the intercepts' own files.

#include <cstdint>
#include <optional>
#include <string>

#include "common/process.h"
#include "common/result.h"
#include "http_intercept/intercept_state.h"
#include "http_intercept/intercepts.h"

namespace corvid::http_intercept {

// Ends a proxy of an earlier run that this run's proxy has taken over:
// SIGUSR1, the hand-over (it stops accepting, finishes what is under way
// and delivers the records it held, and leaves the client's file to us),
// SIGKILL should it still run after a few seconds.
void end_predecessor(const InterceptServices& services, AdoptedProxy predecessor);

// Whether the process behind the pidfd has not ended.
bool still_runs(const AdoptedProxy& proxy);

// Keeps the proxy just started as the key's own, with the port's hold it
// serves: told where serve is now should it have moved since
// `moves_before`, its pid in the entry, watched.
void keep_proxy(const InterceptServices& services, HttpInterceptState& state, const std::string& key,
                std::uint16_t ws_port, std::uint64_t moves_before, common::Spawned spawned, PortHold hold,
                const std::string& prefix);

std::uint64_t serve_moves_now(HttpInterceptState& state);

// The proxy an earlier run left for the key, taken out of the adopted ones.
std::optional<AdoptedProxy> take_adopted(HttpInterceptState& state, const std::string& key);

// This run's proxy could not take the port over (`failure`) while the
// earlier run's still holds it: that one goes on as the key's proxy, with
// its pid in the entry (a restart of the program spares it, the next start
// tries the take-over again), and when it ends this run starts its own on
// the port, as for any proxy of ours, handed `hold` (which listens no more
// meanwhile). Its output went with the run that started it, and it reports
// to the serve port it was started with. Called with the launch lock held.
Result<HttpInterceptResult> keep_predecessor(const InterceptServices& services, HttpInterceptState& state,
                                             const std::string& key, HttpInterceptEntry entry, std::uint16_t ws_port,
                                             AdoptedProxy predecessor, PortHold hold, const std::string& failure);

// The proxy is not started again: the client's file is put back at once, so
// that it does not point at a port that anyone may take, and the row says
// why. Called with the launch lock held.
void give_up(const InterceptServices& services, HttpInterceptState& state, const std::string& key,
             const HttpInterceptEntry& entry, const std::string& reason);

}  // namespace corvid::http_intercept
