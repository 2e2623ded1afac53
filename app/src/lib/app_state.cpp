#include "lib/app_state.h"

#include "commands/trace_files.h"
#include "intercept/recent_traces.h"
#include "lib/exit_cleanup.h"
#include "mcp_client/one_shot.h"
#include "lib/run_time.h"
#include "platform/autostart.h"
#include "common/diagnostics.h"
#include "sidecar/token.h"

namespace corvid::lib {

std::shared_ptr<AppState> make_app_state(EventEmitter emit) {
    auto state = std::make_shared<AppState>();
    state->sidecar.emit = std::move(emit);
    state->sidecar.log = [](std::string_view prefix, std::string_view message) {
        platform::log_line(prefix, message);
    };
    state->sidecar.spawn_task = [](std::function<void()> task) { spawn_task(std::move(task)); };
    return state;
}

sidecar::SidecarSettings sidecar_settings_of(const commands::Settings& s) {
    return {s.ws_port, s.db_path, s.aggregator_url, s.aggregator_api_key};
}

sidecar::SidecarSettings load_sidecar_settings() {
    return sidecar_settings_of(commands::settings_or_default(commands::load_settings()));
}

CommandBodies app_bodies(const std::shared_ptr<AppState>& state, std::shared_ptr<platform::FileDialogs> dialogs,
                         commands::UrlOpener open_url) {
    CommandBodies bodies = builtin_bodies();
    const commands::SidecarApi api{state->sidecar.auth, {}};
    auto json_of = [](Result<nlohmann::json> r) -> BodyResult {
        if (!r) return make_error(r.error());
        return nlohmann::ordered_json(*r);
    };
    bodies.plug("get_sidecar_auth",
                [state, json_of](const Args&) { return json_of(sidecar::get_sidecar_auth(state->sidecar)); });
    bodies.plug("start_http_proxy", [state](const Args& a) -> BodyResult {
        auto status = proxy_control::start_http_proxy(state->sidecar, state->proxy, load_sidecar_settings,
                                                      a.get<std::string>(0), a.get<std::uint16_t>(1));
        if (!status) return make_error(status.error());
        return proxy_control::to_json(*status);
    });
    bodies.plug("stop_proxy", [state, json_of](const Args&) -> BodyResult {
        return json_of(proxy_control::stop_proxy(state->sidecar, state->proxy, load_sidecar_settings));
    });
    bodies.plug("get_proxy_status", [state](const Args&) -> BodyResult {
        auto status = proxy_control::get_proxy_status(state->proxy);
        if (!status) return make_error(status.error());
        return proxy_control::to_json(*status);
    });
    bodies.plug("list_http_intercepts", [state](const Args&) -> BodyResult {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        std::lock_guard lock(state->intercepts.entries_mutex);
        for (const auto& [key, entry] : state->intercepts.entries) list.push_back(http_intercept::to_json(entry));
        return list;
    });
    using std::string;
    bodies.plug("replay_trace", [api](const Args& a) { return commands::replay_trace(api, a.get<std::int64_t>(0)); });
    bodies.plug("export_trace", [dialogs](const Args& a) {
        return commands::export_trace(*dialogs, a.get<string>(0), a.get<commands::ExportFormat>(1),
                                      a.maybe<string>(2));
    });
    bodies.plug("import_trace", [api, dialogs](const Args&) { return commands::import_trace(api, *dialogs); });
    bodies.plug("delete_session", [api](const Args& a) { return commands::delete_session(api, a.get<string>(0)); });
    bodies.plug("list_db_sessions", [api](const Args&) { return commands::list_db_sessions(api); });
    bodies.plug("session_results", [api](const Args& a) { return commands::session_results(api, a.get<string>(0)); });
    bodies.plug("check_conformance",
                [api](const Args& a) { return commands::check_conformance(api, a.get<string>(0)); });
    bodies.plug("oauth_configure", [api](const Args& a) {
        return commands::oauth_configure(api, IpcJson(a.get<nlohmann::json>(0)));
    });
    bodies.plug("oauth_get_status", [api](const Args&) { return commands::oauth_get_status(api); });
    bodies.plug("oauth_clear", [api](const Args&) { return commands::oauth_clear(api); });
    bodies.plug("oauth_refresh", [api](const Args&) { return commands::oauth_refresh(api); });
    bodies.plug("oauth_open_browser",
                [open_url](const Args& a) { return commands::oauth_open_browser(open_url, a.get<string>(0)); });
    bodies.plug("test_pipeline", [](const Args& a) {
        return mcp_client::test_pipeline(a.maybe<std::uint16_t>(0), a.maybe<std::uint32_t>(1));
    });
    bodies.plug("get_recent_traces", [](const Args& a) {
        return intercept::get_recent_traces(load_sidecar_settings, a.maybe<std::uint32_t>(0), a.maybe<string>(1));
    });
    return bodies;
}

SetupSteps<commands::Settings> setup_steps(const std::shared_ptr<AppState>& state) {
    SetupSteps<commands::Settings> steps;
    // The update watcher and the intercept restore come with their own
    // services; until then these steps have nothing to start.
    steps.spawn_update_watcher = [] {};
    steps.load_settings = [] {
        SettingsAtSetup<commands::Settings> at;
        auto loaded = commands::load_settings_from_file();
        if (loaded) {
            at.settings = loaded->settings;
        } else {
            at.settings = commands::default_settings();
            at.trustworthy = false;
        }
        return at;
    };
    steps.build_tray = []() -> Result<void> { return {}; };
    steps.start_with_os_enabled = []() -> std::optional<bool> { return platform::autostart_enabled(); };
    steps.set_start_with_os = [](bool on) {
        if (on)
            (void)platform::enable_autostart();
        else
            (void)platform::disable_autostart();
    };
    steps.kill_sidecar_processes = [state] { kill_sidecar_processes(*state->sidecar.handle); };
    steps.reset_supervisor = [] {
        sidecar::sidecar_restart_count = 0;
        sidecar::sidecar_stop_requested = false;
    };
    steps.new_auth_token = [] { return sidecar::new_auth_token(); };
    steps.store_sidecar_auth = [state](const std::string& token, std::uint16_t port) {
        state->sidecar.auth->replace(token, port);
    };
    steps.start_sidecar_monitor = [state](const commands::Settings& s, const std::string& token) {
        sidecar::start_sidecar_monitor(state->sidecar, sidecar_settings_of(s), token);
    };
    steps.spawn_intercept_restore = [] {};
    return steps;
}

}  // namespace corvid::lib
