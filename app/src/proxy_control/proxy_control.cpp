#include "proxy_control/proxy_control.h"

#include <unistd.h>

#include <fmt/format.h>

#include "common/sidecar_protocol.h"
#include "common/text.h"
#include "sidecar/child_output.h"
#include "sidecar/token.h"

namespace corvid::proxy_control {
namespace {

using supervisor::SidecarContext;
using supervisor::SidecarSettings;

// How long the proxy's serve is asked to prove itself (it waits for its port
// a few seconds at most).
constexpr auto proxy_proof_wait = std::chrono::seconds(60);

SidecarSettings read_settings(const supervisor::SettingsLoader& load) { return load ? load() : SidecarSettings{}; }

void tell_serve_port(const SidecarContext& context, std::uint16_t port) {
    if (context.serve_port_moved) context.serve_port_moved(port);
}

// Serve mode afresh: whatever supervisor still runs is stopped and given a
// moment to end, so two serve sidecars never compete for one port.
void restart_serve_mode(const SidecarContext& context, const supervisor::SettingsLoader& load) {
    supervisor::stop_sidecar(*context.handle);
    (void)supervisor::wait_for_monitor_idle(supervisor_end_wait);
    supervisor::sidecar_stop_requested.store(false);
    supervisor::sidecar_restart_count.store(0);
    supervisor::release_monitor_flag();
    const SidecarSettings settings = read_settings(load);
    // A port saved during proxy mode takes effect now.
    tell_serve_port(context, settings.ws_port);
    supervisor::start_serve_supervision(context, settings);
}

// Echoes the proxy's standard error, on the service loop, until it ends.
// A proxy that ends while it is still the one proxy mode runs ended on its
// own: it is reaped now (left in the slot it would stay a zombie until
// stop_proxy), and since the page offers no stop for a proxy that does not
// run, serve mode comes back at once.
void watch_proxy(const SidecarContext& context, ProxyState* state, supervisor::SettingsLoader load, pid_t pid,
                 std::shared_ptr<common::EventChannel> events) {
    auto ended = std::make_shared<bool>(false);
    supervisor::read_events_on(
        context.loop, std::move(events),
        [context, state, load = std::move(load), pid, ended](std::optional<common::ProcessEvent> event) {
            if (*ended || !event) return;
            if (event->kind == common::ProcessEvent::Kind::Stderr) {
                context.write("proxy: ", common::utf8_lossy(event->text));
                return;
            }
            if (event->kind != common::ProcessEvent::Kind::Terminated) return;
            *ended = true;
            if (!state->child.take_if(pid)) return;  // released: stopped or replaced
            (void)state->clear_status_of(pid);
            context.write("proxy: ", fmt::format("ended on its own ({}); back to serve mode",
                                                 supervisor::termination_status_text(event->code, event->signal)));
            restart_serve_mode(context, load);
        });
}

}  // namespace

nlohmann::ordered_json to_json(const ProxyStatus& status) {
    nlohmann::ordered_json j;
    j["running"] = status.running;
    j["mode"] = status.mode ? nlohmann::ordered_json(*status.mode) : nlohmann::ordered_json(nullptr);
    j["summary"] = status.summary ? nlohmann::ordered_json(*status.summary) : nlohmann::ordered_json(nullptr);
    return j;
}

ProxyStatus ProxyState::status() const {
    std::lock_guard lock(status_mutex_);
    return status_;
}

void ProxyState::set_status(ProxyStatus status) { set_status(std::move(status), -1); }

void ProxyState::set_status(ProxyStatus status, pid_t owner) {
    std::lock_guard lock(status_mutex_);
    status_ = std::move(status);
    owner_ = owner;
}

bool ProxyState::clear_status_of(pid_t owner) {
    std::lock_guard lock(status_mutex_);
    if (owner < 0 || owner_ != owner) return false;
    status_ = ProxyStatus{};
    owner_ = -1;
    return true;
}

Result<ProxyStatus> start_http_proxy(const SidecarContext& context, ProxyState& state,
                                     const supervisor::SettingsLoader& load_settings, const std::string& upstream,
                                     std::uint16_t port) {
    // Released, not killed: its standard input closes and it ends by itself.
    const bool had_proxy = state.child.take() != nullptr;
    supervisor::stop_sidecar(*context.handle);
    const SidecarSettings settings = read_settings(load_settings);

    auto fail = [&](std::string error) -> Result<ProxyStatus> {
        // A failed launch must not leave the user without live capture.
        if (had_proxy) state.set_status(ProxyStatus{});
        restart_serve_mode(context, load_settings);
        return make_error(std::move(error));
    };

    auto command = supervisor::sidecar_command();
    if (!command) return fail(command.error());
    command->args = {"http"};
    supervisor::add_url_flag(*command, "--upstream", sidecar_protocol::upstream_url_env, upstream);
    command->args.insert(command->args.end(),
                         {"--port", std::to_string(port), "--ws-port", std::to_string(settings.ws_port)});
    supervisor::add_relay_options(*command, settings);
    // The proxy's own serve (its live feed) has a token of its own, which the
    // page gets once that serve has proved it holds it.
    const std::string token = supervisor::new_auth_token();
    command->env.emplace_back(sidecar_protocol::auth_token_env, token);
    // The proxy's serve takes the records of the back end's intercepts.
    if (!context.capture_secret.empty())
        command->env.emplace_back(sidecar_protocol::capture_secret_env, context.capture_secret);

    auto spawned = common::spawn(*command);
    if (!spawned) return fail(spawned.error());

    ProxyStatus status{true, std::string("http"), fmt::format("{} \u2192 :{}", upstream, port)};
    std::shared_ptr<common::EventChannel> events = spawned->events;
    const pid_t pid = spawned->child->pid();
    state.child.put(std::move(spawned->child));
    state.set_status(status, pid);
    // The page dials the port in SidecarAuth for the live feed.
    context.auth->replace(token, settings.ws_port);
    tell_serve_port(context, settings.ws_port);
    const auto deadline = std::chrono::steady_clock::now() + proxy_proof_wait;
    supervisor::prove_new_serve(context, token, settings.ws_port, [auth = context.auth, token, deadline] {
        return auth->snapshot().token == token && std::chrono::steady_clock::now() < deadline;
    });
    watch_proxy(context, &state, load_settings, pid, events);
    return status;
}

Result<nlohmann::json> stop_proxy(const SidecarContext& context, ProxyState& state,
                                  const supervisor::SettingsLoader& load_settings) {
    (void)state.child.take();
    state.set_status(ProxyStatus{});
    restart_serve_mode(context, load_settings);
    return nlohmann::json(nullptr);
}

Result<ProxyStatus> get_proxy_status(const ProxyState& state) { return state.status(); }

void register_proxy_control(registry::CommandRegistry& registry,
                            std::shared_ptr<const supervisor::SidecarContext> context,
                            std::shared_ptr<ProxyState> state, supervisor::SettingsLoader load_settings) {
    registry.add(
        "start_http_proxy", {"upstream", "port"},
        [context, state, load_settings](const std::string& upstream, std::uint16_t port) -> registry::BodyResult {
            auto status = start_http_proxy(*context, *state, load_settings, upstream, port);
            if (!status) return make_error(status.error());
            return to_json(*status);
        });
    registry.add("stop_proxy", {},
                 [context, state, load_settings] { return stop_proxy(*context, *state, load_settings); });
    registry.add("get_proxy_status", {}, [state]() -> registry::BodyResult {
        auto status = get_proxy_status(*state);
        if (!status) return make_error(status.error());
        return to_json(*status);
    });
}

}  // namespace corvid::proxy_control
