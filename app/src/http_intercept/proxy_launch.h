#pragma once

// The launch's parts that the supervision and the commands use too: the
// proxy's command line, the wait until it listens, the port check before a
// restart and the end of a proxy. For the intercepts' own files.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/process.h"
#include "common/result.h"
#include "http_intercept/intercept_state.h"
#include "http_intercept/intercepts.h"
#include "sidecar/supervisor.h"

namespace corvid::http_intercept {

// Whether a proxy could listen on `port` again: as the proxy binds it
// (SO_REUSEADDR, so the connections of the proxy that ended there do not
// count), once.
bool port_can_be_held(std::uint16_t port);

void end_process_tree(const InterceptServices& services, std::unique_ptr<common::Child> child);

std::string log_prefix(std::string_view server_name);

// What the wait for a new proxy found: nothing when it listens (or is
// still starting when the wait is over), else why it ended.
struct NotListening {
    std::string error;
    // It could not listen on its port: another program holds it.
    bool port_taken = false;
};

// Waits until the proxy listens on its port or ends, `limit` at most,
// logging its standard-error lines meanwhile. With a predecessor on the
// port (which accepts connections already), the proxy's own word that it
// listens counts; a predecessor that will not share the port is ended as
// soon as the proxy says the port is busy.
std::optional<NotListening> wait_until_listening(const InterceptServices& services, common::EventChannel& events,
                                                 const std::string& prefix, std::uint16_t port,
                                                 std::optional<AdoptedProxy>* predecessor = nullptr);

supervisor::SidecarSettings read_settings(const InterceptServices& services);

// The command line of an intercept's proxy. Credentials in the URL (user
// information, a query) stay off it.
Result<common::Command> proxy_command(const InterceptServices& services, const std::string& server_name,
                                      const std::string& url, const std::string& source, std::uint16_t ws_port,
                                      std::uint16_t port);

}  // namespace corvid::http_intercept
