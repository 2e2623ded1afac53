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

void register_http_intercept(registry::CommandRegistry& registry, std::shared_ptr<HttpInterceptState> state) {
    using std::optional;
    using std::string;
    registry.add_unavailable<string, string, string, std::uint16_t, optional<string>>(
        "http_intercept_start", {"serverName", "url", "source", "wsPort", "configPath"});
    registry.add_unavailable<string>("http_intercept_stop", {"key"});
    registry.add("list_http_intercepts", {}, [state]() -> registry::BodyResult {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        std::lock_guard lock(state->entries_mutex);
        for (const auto& [key, entry] : state->entries) list.push_back(to_json(entry));
        return list;
    });
}

}  // namespace corvid::http_intercept
