#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/process.h"
#include "registry/command_registry.h"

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
    std::map<std::string, std::unique_ptr<platform::Child>> processes;
};

// "{config_path}|{server}" with a configuration path, else "{source}:{server}".
std::string http_intercept_key(const std::optional<std::string>& config_path, const std::string& server_name,
                               const std::string& source);

// Rows http_intercept_start, http_intercept_stop (not in this build yet)
// and list_http_intercepts.
void register_http_intercept(registry::CommandRegistry& registry, std::shared_ptr<HttpInterceptState> state);

}  // namespace corvid::http_intercept
