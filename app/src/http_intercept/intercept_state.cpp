/*
 * Turns an intercept entry into JSON for the list file and the listing rows, builds intercept
 * keys, and answers whether a key is a live recorded intercept. An adopted proxy's pidfd is closed
 * exactly once, whether the proxy is moved or destroyed.
 */
#include "http_intercept/intercept_state.h"

#include <unistd.h>

namespace corvid::http_intercept {

nlohmann::ordered_json to_json(const HttpInterceptEntry& e) {
    nlohmann::ordered_json j;
    j["server_name"] = e.server_name;
    j["original_url"] = e.original_url;
    j["proxy_url"] = e.proxy_url;
    j["proxy_port"] = e.proxy_port;
    j["source"] = e.source;
    // An absent config path or process id is written as JSON null rather than left out, so every
    // entry has all eight keys.
    j["config_path"] = e.config_path ? nlohmann::ordered_json(*e.config_path) : nlohmann::ordered_json(nullptr);
    j["client_label"] = e.client_label;
    j["proxy_pid"] = e.proxy_pid ? nlohmann::ordered_json(*e.proxy_pid) : nlohmann::ordered_json(nullptr);
    return j;
}

AdoptedProxy& AdoptedProxy::operator=(AdoptedProxy&& other) noexcept {
    if (this != &other) {
        // The descriptor this object already holds is closed before the other's is taken, and the
        // source is left with -1 so its destructor closes nothing.
        if (pidfd >= 0) ::close(pidfd);
        pid = other.pid;
        pidfd = std::exchange(other.pidfd, -1);
        hold = std::move(other.hold);
    }
    return *this;
}

AdoptedProxy::~AdoptedProxy() {
    if (pidfd >= 0) ::close(pidfd);
}

std::string http_intercept_key(const std::optional<std::string>& config_path, const std::string& server_name,
                               const std::string& source) {
    // An empty path counts as none: path "/a/c.json" with server "x" gives "/a/c.json|x", while ""
    // with source "s" gives "s:x".
    if (config_path && !config_path->empty()) return *config_path + "|" + server_name;
    return source + ":" + server_name;
}

bool HttpInterceptState::is_recorded(const std::string& key) {
    std::lock_guard lock(entries_mutex);
    if (entries.count(key) == 0) return false;
    auto life = lives.find(key);
    // An entry with no life record counts as recorded; only a set `stopped` excludes it.
    return life == lives.end() || !life->second.stopped;
}

}  // namespace corvid::http_intercept
