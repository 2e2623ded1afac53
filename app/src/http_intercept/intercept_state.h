#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/process.h"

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
};

nlohmann::ordered_json to_json(const HttpInterceptEntry& entry);

// The running intercepts, by intercept key: their entries and their proxy
// processes, each map behind its own mutex (never both held at once).
struct HttpInterceptState {
    std::mutex entries_mutex;
    std::map<std::string, HttpInterceptEntry> entries;
    std::mutex processes_mutex;
    std::map<std::string, std::unique_ptr<common::Child>> processes;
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

    bool is_recorded(const std::string& key);
};

// "{config_path}|{server}" with a configuration path, else "{source}:{server}".
std::string http_intercept_key(const std::optional<std::string>& config_path, const std::string& server_name,
                               const std::string& source);

}  // namespace corvid::http_intercept
