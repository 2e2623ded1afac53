#pragma once

// The commands that forward the page's session, conformance, replay and
// OAuth requests to the serve sidecar's API, and the opening of URLs in the
// user's browser.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "commands/sidecar_http.h"
#include "common/result.h"
#include "registry/command_registry.h"
#include "registry/ipc.h"

namespace corvid::commands {

inline constexpr std::chrono::milliseconds session_write_timeout{15000};
inline constexpr std::chrono::milliseconds oauth_slow_timeout{10000};
inline constexpr std::chrono::milliseconds oauth_quick_timeout{5000};

// GET /sessions.
Result<IpcJson> list_db_sessions(const SidecarApi& api);
// GET /session-results?session=…; an empty id sends nothing.
Result<IpcJson> session_results(const SidecarApi& api, const std::string& session_id);
// GET /conformance, with ?session=… only for a non-empty id (empty: all
// sessions).
Result<IpcJson> check_conformance(const SidecarApi& api, const std::string& session_id);
// POST /delete-session {"session_id"}; the reply's `deleted` as an unsigned
// number, 0 when it has none.
Result<IpcJson> delete_session(const SidecarApi& api, const std::string& session_id);
// POST /replay {"trace_id"}; only a 403 is an error, any other reply's body
// is the answer (the outcome arrives later on the live feed).
Result<IpcJson> replay_trace(const SidecarApi& api, std::int64_t trace_id);

// The OAuth debugger's requests. Their status is not examined: the body is
// the answer whatever it is (oauth_clear answers null once a reply came).
Result<IpcJson> oauth_configure(const SidecarApi& api, const IpcJson& config);
Result<IpcJson> oauth_get_status(const SidecarApi& api);
Result<IpcJson> oauth_clear(const SidecarApi& api);
Result<IpcJson> oauth_refresh(const SidecarApi& api);

// Hands a URL to the system's default handler.
using UrlOpener = std::function<Result<void>(const std::string& url)>;

// True when the URL's scheme is http or https (in any letter case).
bool is_web_url(const std::string& url);

// Opens an http or https URL with the opener and answers null. Any other
// scheme (file:, custom handlers, …) is refused and nothing is opened: the
// system's opener would start whatever program is registered for it.
Result<IpcJson> oauth_open_browser(const UrlOpener& opener, const std::string& url);

// Rows replay_trace, delete_session, list_db_sessions, session_results,
// check_conformance, the oauth_* rows and oauth_open_browser.
void register_forwarding(registry::CommandRegistry& registry, SidecarApi api, UrlOpener open_url);

}  // namespace corvid::commands
