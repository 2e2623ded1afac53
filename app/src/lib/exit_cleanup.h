#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <set>

#include "common/process.h"
#include "http_intercept/intercept_state.h"
#include "sidecar/sidecar_state.h"

namespace corvid::lib {

// Stops the supervised serve sidecar, then kill_leftover_sidecars.
void kill_sidecar_processes(supervisor::SidecarHandle& handle, const std::set<pid_t>& spare = {});

// Ends every process of the sidecar's image names that runs from our own
// folder: the proxy-mode sidecar, intercept proxies, one-shot runs and stdio
// proxies that a client started from a patched configuration, left by an
// earlier run or started by this one. Left alone: the processes of `spare`
// (intercept proxies that are taken over), and the sidecars that another
// Corvid of this program runs for a data folder of its own (another
// profile: its own APPDATA, XDG_CONFIG_HOME or HOME).
void kill_leftover_sidecars(const std::set<pid_t>& spare);

// The sidecars (by pid) whose parent is another running Corvid of the
// program `program` whose data folder is not `data_dir`.
std::set<pid_t> sidecars_of_other_profiles(const std::filesystem::path& program, const std::filesystem::path& data_dir);

// Ends an intercept proxy with every process it started. Failures (it has
// already ended) are ignored.
void kill_process_tree(std::unique_ptr<common::Child> child);

// The clean-up at the program's final exit: intercept launches closed off,
// every sidecar ended, every
// intercept proxy killed, every intercepted client configuration that still
// exists put back (and every other stash of ours left in a client's file or
// one the list file names), and Claude Desktop's configuration restored from
// its backup. http-intercepts.json stays, so the next start re-applies the
// intercepts. All failures are ignored.
void run_exit_cleanup(const std::function<void()>& kill_sidecar_processes,
                      http_intercept::HttpInterceptState& intercepts);

}  // namespace corvid::lib
