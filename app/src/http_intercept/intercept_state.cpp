#include "http_intercept/intercept_state.h"

namespace corvid::http_intercept {

nlohmann::ordered_json to_json(const HttpInterceptEntry& e) {
    nlohmann::ordered_json j;
    j["server_name"] = e.server_name;
    j["original_url"] = e.original_url;
    j["proxy_url"] = e.proxy_url;
    j["proxy_port"] = e.proxy_port;
    j["source"] = e.source;
    j["config_path"] = e.config_path ? nlohmann::ordered_json(*e.config_path) : nlohmann::ordered_json(nullptr);
    j["client_label"] = e.client_label;
    return j;
}

std::string http_intercept_key(const std::optional<std::string>& config_path, const std::string& server_name,
                               const std::string& source) {
    if (config_path && !config_path->empty()) return *config_path + "|" + server_name;
    return source + ":" + server_name;
}

bool HttpInterceptState::is_recorded(const std::string& key) {
    std::lock_guard lock(entries_mutex);
    return entries.count(key) != 0;
}

}  // namespace corvid::http_intercept
