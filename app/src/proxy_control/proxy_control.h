#pragma once

// Proxy mode: the supervised serve sidecar swapped for one `http` sidecar
// that reverse-proxies one upstream MCP server, and back.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/process.h"
#include "common/result.h"
#include "registry/command_registry.h"
#include "sidecar/sidecar_command.h"
#include "sidecar/supervisor.h"

namespace corvid::proxy_control {

struct ProxyStatus {
    bool running = false;
    std::optional<std::string> mode;
    std::optional<std::string> summary;

    bool operator==(const ProxyStatus&) const = default;
};

// {"running": …, "mode": … or null, "summary": … or null}, in that order.
nlohmann::ordered_json to_json(const ProxyStatus& status);

// The status and the proxy child, each behind its own mutex; never both
// locked at once.
class ProxyState {
public:
    ProxyStatus status() const;
    // The status of no proxy in particular, or of the proxy `owner`.
    void set_status(ProxyStatus status);
    void set_status(ProxyStatus status, pid_t owner);
    // Clears the status when it is the proxy `owner`'s; true when it was.
    bool clear_status_of(pid_t owner);

    common::ChildSlot child;

private:
    mutable std::mutex status_mutex_;
    ProxyStatus status_;
    pid_t owner_ = -1;
};

// How long stop_proxy waits for a serve supervisor it stopped to end. These
// commands run on the event loop, so the wait stays short.
inline constexpr std::chrono::milliseconds supervisor_end_wait{2000};

// The settings loader is the settings module's settings_or_default; an empty
// loader gives the built-in defaults.

// Command `start_http_proxy {upstream, port}`: releases an earlier proxy
// (which ends when its standard input closes), stops the serve sidecar and
// starts `http --upstream U --port P --ws-port W [--relay-url URL]` with the
// shared token in CRVD_AUTH_TOKEN and the aggregator key, if any, in
// CRVD_RELAY_API_KEY and this run's capture secret, if any, in
// CRVD_CAPTURE_SECRET (the back end's intercepts prove the proxy's serve
// with it). On failure the serve sidecar is brought back before the error
// is answered. A proxy that ends on its own is reaped at once, its status
// cleared and serve mode brought back (on the service loop, which must not
// outlive `state`).
Result<ProxyStatus> start_http_proxy(const supervisor::SidecarContext& context, ProxyState& state,
                                     const supervisor::SettingsLoader& load_settings, const std::string& upstream,
                                     std::uint16_t port);

// Command `stop_proxy`: releases the proxy and starts serve mode afresh
// (a running serve sidecar and its supervisor are stopped first). Answers
// null; never fails.
Result<nlohmann::json> stop_proxy(const supervisor::SidecarContext& context, ProxyState& state,
                                  const supervisor::SettingsLoader& load_settings);

// Command `get_proxy_status`.
Result<ProxyStatus> get_proxy_status(const ProxyState& state);

// Rows start_http_proxy {upstream, port}, stop_proxy and get_proxy_status
// (inline on the loop thread).
void register_proxy_control(registry::CommandRegistry& registry,
                            std::shared_ptr<const supervisor::SidecarContext> context,
                            std::shared_ptr<ProxyState> state, supervisor::SettingsLoader load_settings);

}  // namespace corvid::proxy_control
