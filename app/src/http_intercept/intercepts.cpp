// The intercepts' commands: http_intercept_start, http_intercept_stop and
// list_http_intercepts, the stop's undoing of a launch and the list's rows.

#include "http_intercept/intercepts.h"

#include <mutex>

#include <fmt/format.h>

#include "http_intercept/client_config.h"
#include "http_intercept/proxy_launch.h"
#include "http_intercept/proxy_supervision.h"

namespace corvid::http_intercept {

namespace {

// Runs `body` on the pool and answers with its outcome (an exception it
// lets out is answered with its text, as the dispatcher would).
void off_the_loop(const InterceptServices& services, registry::Answer answer,
                  std::function<registry::BodyResult()> body) {
    services.sidecar.run_task([answer = std::move(answer), body = std::move(body)] {
        try {
            answer(body());
        } catch (const std::exception& e) {
            answer.reject(e.what());
        }
    });
}

}  // namespace

nlohmann::ordered_json to_json(const HttpInterceptResult& r) {
    auto text_or_null = [](const std::optional<std::string>& t) {
        return t ? nlohmann::ordered_json(*t) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json j;
    j["ok"] = r.ok;
    j["message"] = r.message;
    j["proxy_url"] = text_or_null(r.proxy_url);
    j["config_path"] = text_or_null(r.config_path);
    return j;
}

HttpInterceptResult http_intercept_stop(const InterceptServices& services, HttpInterceptState& state,
                                        const std::string& key) {
    // A restart under way finishes first: the proxy it starts is this
    // stop's to end.
    std::lock_guard launch(state.launch_mutex);
    // Let go on the way out, once the client's file names the port no more.
    PortHold hold;
    {
        std::lock_guard lock(state.processes_mutex);
        if (auto it = state.holds.find(key); it != state.holds.end()) {
            hold = std::move(it->second);
            state.holds.erase(it);
        }
        if (auto it = state.processes.find(key); it != state.processes.end()) {
            std::unique_ptr<common::Child> child = std::move(it->second);
            state.processes.erase(it);
            end_process_tree(services, std::move(child));
        }
        if (auto it = state.kept.find(key); it != state.kept.end()) {
            end_predecessor(services, std::move(it->second));
            state.kept.erase(it);
        }
    }
    std::optional<HttpInterceptEntry> entry;
    std::optional<std::string> stopped;
    {
        std::lock_guard lock(state.entries_mutex);
        if (auto it = state.entries.find(key); it != state.entries.end()) {
            entry = std::move(it->second);
            state.entries.erase(it);
        }
        if (auto it = state.lives.find(key); it != state.lives.end()) {
            stopped = it->second.stopped;
            state.lives.erase(it);
        }
    }
    save_http_intercepts(state);

    if (!entry) return {false, fmt::format("No active intercept for '{}'", key), std::nullopt, std::nullopt};
    // Its proxy was given up on, and the file dealt with then.
    if (stopped) return {true, fmt::format("Removed \u2014 {}", *stopped), std::nullopt, entry->config_path};
    if (!entry->config_path) return {true, "Proxy stopped \u2014 no config was patched", std::nullopt, std::nullopt};
    std::error_code ec;
    if (!fs::exists(*entry->config_path, ec))
        return {true, "Proxy stopped \u2014 config moved, revert manually", std::nullopt, entry->config_path};
    std::string failed = revert_http_intercept(*entry->config_path, entry->source, entry->server_name);
    // The file still names a proxy that no longer runs: said as a failure.
    if (!failed.empty())
        return {false, fmt::format("Proxy stopped \u2014 revert failed: {}", failed), std::nullopt, entry->config_path};
    return {true, fmt::format("Reverted \u2014 restart {} to reconnect directly", entry->client_label), std::nullopt,
            entry->config_path};
}

nlohmann::ordered_json http_intercepts_listing(HttpInterceptState& state) {
    auto text_or_null = [](const std::optional<std::string>& t) {
        return t ? nlohmann::ordered_json(*t) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    std::lock_guard lock(state.entries_mutex);
    for (const auto& [key, entry] : state.entries) {
        nlohmann::ordered_json row = to_json(entry);
        const auto life = state.lives.find(key);
        const ProxyLife none;
        const ProxyLife& l = life == state.lives.end() ? none : life->second;
        row["restarts"] = l.restarts;
        row["last_exit"] = text_or_null(l.last_exit);
        row["stopped"] = text_or_null(l.stopped);
        list.push_back(std::move(row));
    }
    return list;
}

void register_http_intercept(registry::CommandRegistry& registry, std::shared_ptr<const InterceptServices> services,
                             std::shared_ptr<HttpInterceptState> state) {
    using std::optional;
    using std::string;
    // Both rows are taken on the loop thread and hand their work to the pool
    // at once: a launch waits for its proxy to listen, and both read and
    // rewrite a client's file, which may be large.
    registry.add(
        "http_intercept_start", {"serverName", "url", "source", "wsPort", "configPath"},
        [services, state](const string& server_name, const string& url, const string& source, std::uint16_t ws_port,
                          const optional<string>& config_path, registry::Answer answer) {
            off_the_loop(*services, std::move(answer), [=]() -> registry::BodyResult {
                auto result = launch_http_intercept(*services, *state, server_name, url, source, ws_port, config_path,
                                                    std::nullopt);
                if (!result) return make_error(result.error());
                return to_json(*result);
            });
        });
    registry.add("http_intercept_stop", {"key"}, [services, state](const string& key, registry::Answer answer) {
        off_the_loop(*services, std::move(answer),
                     [=]() -> registry::BodyResult { return to_json(http_intercept_stop(*services, *state, key)); });
    });
    registry.add("list_http_intercepts", {},
                 [state]() -> registry::BodyResult { return http_intercepts_listing(*state); });
}

}  // namespace corvid::http_intercept
