#pragma once

// The launch's parts that the supervision and the commands use too: the
// proxy's command line, the wait until it listens and the end of a proxy.
// For the intercepts' own files.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/process.h"
#include "common/result.h"
#include "http_intercept/intercept_state.h"
#include "http_intercept/intercepts.h"
#include "http_intercept/port_hold.h"
#include "sidecar/supervisor.h"

namespace corvid::http_intercept {

void end_process_tree(const InterceptServices& services, std::unique_ptr<common::Child> child);

std::string log_prefix(std::string_view server_name);

// What the wait for a new proxy found: nothing when it listens (or is
// still starting when the wait is over), else why it ended.
struct NotListening {
    std::string error;
};

// Waits until the proxy says it listens on its port, or ends, `limit` at
// most, logging its standard-error lines meanwhile. (Our own listener on
// the port takes connections before the proxy runs: only the proxy's word
// tells.)
std::optional<NotListening> wait_until_listening(const InterceptServices& services, common::EventChannel& events,
                                                 const std::string& prefix, std::uint16_t port);

supervisor::SidecarSettings read_settings(const InterceptServices& services);

// The command line of an intercept's proxy, which is handed `hold` to
// serve. Credentials in the URL (user information, a query) stay off it.
// With the client's file (`config_path`), the proxy puts the server's
// entry there back itself should it be ended (SIGTERM, SIGINT, SIGHUP)
// while no window of ours runs.
Result<common::Command> proxy_command(const InterceptServices& services, const std::string& server_name,
                                      const std::string& url, const std::string& source, std::uint16_t ws_port,
                                      std::uint16_t port, const PortHold& hold,
                                      const std::optional<std::string>& config_path);

}  // namespace corvid::http_intercept
