#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/process.h"
#include "http_intercept/port_hold.h"

namespace corvid::http_intercept {

// One server routed through a local proxy. Written with its keys in this
// order, also in http-intercepts.json.
struct HttpInterceptEntry {
    std::string server_name;
    std::string original_url;
    std::string proxy_url;
    std::uint16_t proxy_port = 0;
    std::string source;
    std::optional<std::string> config_path;
    std::string client_label;
    // The proxy's process id while it runs: the next start of the program
    // takes that proxy over instead of leaving its port free.
    std::optional<std::int64_t> proxy_pid = std::nullopt;
};

nlohmann::ordered_json to_json(const HttpInterceptEntry& entry);

// How an intercept's proxy has fared in this run, for the Clients tab.
struct ProxyLife {
    // The serve port it reports to when no move was told.
    std::uint16_t ws_port = 0;
    std::uint32_t restarts = 0;
    // Restarts since the last run longer than the restart threshold.
    std::uint32_t in_a_row = 0;
    std::chrono::steady_clock::time_point started{};
    // How its last run ended ("exit code none, signal 9").
    std::optional<std::string> last_exit;
    // Set once it is not restarted any more: why, and what became of the
    // client's file. The entry stays for the row, off the list file.
    std::optional<std::string> stopped;
};

// A proxy that an earlier run left running, verified as ours at start-up,
// waiting to be taken over by this run's proxy on its port.
struct AdoptedProxy {
    pid_t pid = -1;
    int pidfd = -1;  // owned
    // Our socket on its port, bound beside it: the port stays ours should it
    // end before it is taken over.
    PortHold hold;

    AdoptedProxy() = default;
    AdoptedProxy(pid_t p, int fd) : pid(p), pidfd(fd) {}
    AdoptedProxy(AdoptedProxy&& other) noexcept
        : pid(other.pid), pidfd(std::exchange(other.pidfd, -1)), hold(std::move(other.hold)) {}
    AdoptedProxy& operator=(AdoptedProxy&& other) noexcept;
    AdoptedProxy(const AdoptedProxy&) = delete;
    AdoptedProxy& operator=(const AdoptedProxy&) = delete;
    ~AdoptedProxy();
};

// The running intercepts, by intercept key: their entries and their proxy
// processes, each map behind its own mutex (never both held at once).
struct HttpInterceptState {
    std::mutex entries_mutex;
    std::map<std::string, HttpInterceptEntry> entries;
    // Under entries_mutex, beside each entry.
    std::map<std::string, ProxyLife> lives;
    std::mutex processes_mutex;
    std::map<std::string, std::unique_ptr<common::Child>> processes;
    // Under processes_mutex: the earlier run's proxies found at start-up.
    std::map<std::string, AdoptedProxy> adopted;
    // Under processes_mutex: an earlier run's proxy that this run could not
    // take over, serving as the key's proxy (in place of one in
    // `processes`) until it ends, when this run starts its own there.
    std::map<std::string, AdoptedProxy> kept;
    // Under processes_mutex: each recorded intercept's port, held from its
    // launch until its client's file names the port no more; the key's
    // proxy (one of `processes`) serves it, and a kept proxy beside it.
    std::map<std::string, PortHold> holds;
    // Under processes_mutex: the port serve was last said to move to, and
    // how many moves were told, so that a launch under way during a move
    // tells its own proxy as it records it.
    std::optional<std::uint16_t> serve_port;
    std::uint64_t serve_moves = 0;

    // One launch at a time: the port chosen, the proxy spawned and the
    // intercept recorded before the next launch looks at the ports.
    std::mutex launch_mutex;
    // Set (under launch_mutex) when the exit clean-up begins: from then on
    // a launch spawns and patches nothing.
    std::atomic<bool> closing{false};
    // Writes of http-intercepts.json, one at a time and each from the
    // entries as they stand when it begins.
    std::mutex save_mutex;

    // Recorded and not stopped.
    bool is_recorded(const std::string& key);

    // Expires with the state: a proxy's watcher, which may outlive it,
    // checks it before it restarts anything.
    std::shared_ptr<int> lifetime = std::make_shared<int>(0);
};

// "{config_path}|{server}" with a configuration path, else "{source}:{server}".
std::string http_intercept_key(const std::optional<std::string>& config_path, const std::string& server_name,
                               const std::string& source);

}  // namespace corvid::http_intercept
