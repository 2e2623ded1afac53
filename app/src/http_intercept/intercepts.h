#pragma once

// HTTP intercepts: one remote MCP server of one AI client routed through a
// local `http` sidecar. The launcher takes a port (a listener of ours,
// which it keeps for as long as the client's file names the port, and which
// each proxy on the port is handed), starts the proxy, waits until it
// listens, points the client's configuration at it and records the
// intercept (in memory and in http-intercepts.json); the stop undoes that;
// the restore relaunches what the list file kept from the last run.
//
// Threads: the start and the stop are taken on the UI thread and run on
// the pool (the context's `run_task`), as does the restore's pass; the list
// answers on the UI thread; a proxy's output is read on the service loop
// (the context's `loop`), never by a waiting thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/process.h"
#include "common/result.h"
#include "http_intercept/intercept_state.h"
#include "http_intercept/port_hold.h"
#include "registry/command_registry.h"
#include "sidecar/sidecar_command.h"
#include "sidecar/supervisor.h"

namespace corvid::http_intercept {

namespace fs = std::filesystem;

// The reply of http_intercept_start and http_intercept_stop; its keys in
// this order, all four always written.
struct HttpInterceptResult {
    bool ok = false;
    std::string message;
    std::optional<std::string> proxy_url;
    std::optional<std::string> config_path;

    bool operator==(const HttpInterceptResult&) const = default;
};

nlohmann::ordered_json to_json(const HttpInterceptResult& result);

inline constexpr std::uint16_t first_proxy_port = 9001;
inline constexpr std::uint16_t last_proxy_port = 65000;

// A hold on `port` for a new intercept's proxy (PortHold::claim), taken
// within five attempts, 80 ms apart; none on one of `in_use`.
Result<PortHold> claim_proxy_port(const std::set<std::uint16_t>& in_use, std::uint16_t port);
using PortClaim = std::function<Result<PortHold>(const std::set<std::uint16_t>& in_use, std::uint16_t port)>;

// "http://127.0.0.1:{port}{path}": the upstream's path without its query
// (a fragment stays), "/" counting as none.
std::string proxy_url_for(std::string_view upstream, std::uint16_t port);

// What the launcher and the stop use of the application.
struct InterceptServices {
    // The log sink, the service loop the proxies' output is read on, the
    // pool the restore runs on, and this run's capture secret.
    supervisor::SidecarContext sidecar;
    // The relay settings and the restore's ws_port; empty: the defaults.
    supervisor::SettingsLoader load_settings;
    PortClaim claim_port = claim_proxy_port;
    // Ends a proxy with everything it started (the stop holds the
    // processes lock meanwhile); empty: kill_tree, then kill.
    std::function<void(std::unique_ptr<common::Child>)> kill_process_tree;
    // How long a launch waits for its proxy to listen.
    std::chrono::milliseconds ready_limit{4000};
};

// <application data folder>/http-intercepts.json; none without the folder.
std::optional<fs::path> http_intercepts_path();

// The entries' values, in the map's order.
std::vector<HttpInterceptEntry> collect_http_intercepts(const std::map<std::string, HttpInterceptEntry>& entries);

// The list file's text: the entries in field order, two-space indentation,
// "[]" when empty, no final newline.
std::string http_intercepts_text(const std::vector<HttpInterceptEntry>& entries);

// Reads the list file's text: every element needs its text fields and a
// proxy_port from 0 to 65535 (config_path may be missing or null); one bad
// element fails the whole list.
Result<std::vector<HttpInterceptEntry>> parse_http_intercepts(std::string_view text);

// Writes http-intercepts.json (mode 0600) from the entries as they stand.
// Failures are ignored.
void save_http_intercepts(HttpInterceptState& state);

// Starts one intercept. The key is the recorded entry's own (its source,
// the configuration file resolved for it and its server name); a key that
// is recorded already gets the refusal ("'{}' is already being
// intercepted", ok false). The error texts are the command's errors.
Result<HttpInterceptResult> launch_http_intercept(const InterceptServices& services, HttpInterceptState& state,
                                                  const std::string& server_name, const std::string& url,
                                                  const std::string& source, std::uint16_t ws_port,
                                                  const std::optional<std::string>& config_path,
                                                  std::optional<std::uint16_t> preferred_port);

// Command `http_intercept_stop {key}`: never fails.
HttpInterceptResult http_intercept_stop(const InterceptServices& services, HttpInterceptState& state,
                                        const std::string& key);

// Serve now listens on `port` (it has moved, or is about to): every running
// intercept proxy is told on its standard input and reports there from now
// on, and so is a proxy whose launch is under way. Its records wait for the
// new serve meanwhile. Never blocks for long: a line of a few bytes per
// proxy.
void follow_serve_port(HttpInterceptState& state, std::uint16_t port);

// The rows of list_http_intercepts: each entry with how its proxy fared
// in this run: "restarts" (a count), "last_exit" (how its last run ended)
// and "stopped" (why it is not restarted any more, and what became of the
// client's file), both null when there is nothing to tell.
nlohmann::ordered_json http_intercepts_listing(HttpInterceptState& state);

// Whether `pid` is the proxy this entry was left running with: a process of
// our own user running our sidecar's `http` verb on the entry's port with
// its upstream, as /proc tells.
bool is_our_proxy_for(pid_t pid, const HttpInterceptEntry& entry);

// At start-up, before leftover sidecars are killed: the proxies that an
// earlier run left running for the list file's entries, verified and held
// by pidfd in the state's `adopted`, to be taken over on their ports by the
// restore, each port held beside its proxy from here on (PortHold::beside).
// Their process ids, which the kill spares.
std::set<pid_t> adopt_running_proxies(HttpInterceptState& state);

// The process ids of the running proxies (a restart of the program spares
// them, and its next run takes them over).
std::set<pid_t> running_proxy_pids(HttpInterceptState& state);

inline constexpr std::chrono::milliseconds restore_delay{2500};

// The start-up restore: after `delay` (on the service loop's timer), one
// pass on the pool over the list file's entries, in file order, each
// relaunched on its saved port when that is free, or taken over there from
// the adopted proxy that holds it (the port's hold beside it listens and is
// handed to the new proxy, then the old one is ended); recorded keys are
// skipped. Then every client
// file that still names one of our proxies (its `__corvid_url` stash in
// place) without a running intercept gets its address back: each client's
// own file and each one the list names, also when the list is missing or
// does not parse. A list that does not parse is moved aside
// (http-intercepts.json.corrupt), said on standard error and to the page
// (list_unreadable_event). `done` runs when the pass has ended (tests).
void restore_http_intercepts(const InterceptServices& services, std::shared_ptr<HttpInterceptState> state,
                             std::chrono::milliseconds delay = restore_delay, std::function<void()> done = {});

// Rows http_intercept_start {serverName, url, source, wsPort, configPath?},
// http_intercept_stop {key} (their work on the pool) and
// list_http_intercepts (on the loop thread).
void register_http_intercept(registry::CommandRegistry& registry, std::shared_ptr<const InterceptServices> services,
                             std::shared_ptr<HttpInterceptState> state);

}  // namespace corvid::http_intercept
