#pragma once

// The shared pieces of every request the back end sends to the serve
// sidecar's API: the token and port copied from SidecarAuth, the sender (the
// HTTP client, replaced in tests), the form encoder, the reason phrases and
// the error texts the page shows.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/http_client.h"
#include "common/result.h"
#include "registry/ipc.h"
#include "sidecar/sidecar_state.h"

namespace corvid::commands {

// Sends one request and waits for its outcome. The default is
// supervisor::send_to_serve (the token only after serve's proof); tests wrap
// it to look at each request or to scale its time limit down.
using HttpSender = std::function<common::HttpResult(const common::HttpRequest&)>;

// What the forwarding commands need: the shared auth record and the sender.
struct SidecarApi {
    std::shared_ptr<supervisor::SidecarAuth> auth;
    HttpSender sender;

    common::HttpResult send(const common::HttpRequest& request) const;
};

inline constexpr const char* unreachable_text = "sidecar unreachable";
inline constexpr const char* auth_failed_text = "sidecar auth failed";
inline constexpr const char* empty_session_text = "session_id is empty";

// The standard reason phrase of an HTTP status, or "<unknown status code>".
std::string_view reason_phrase(long status);
// "404 Not Found".
std::string status_line(long status);
// "sidecar error: 404 Not Found".
std::string sidecar_error_text(long status);

// application/x-www-form-urlencoded: alphanumerics and "*-._" stay, a blank
// becomes "+", every other byte is %XX in upper case.
std::string form_encode(std::string_view text);

// A request to "http://127.0.0.1:{port}{path}" with the copied token in
// X-Auth-Token and the given whole-request time limit.
common::HttpRequest sidecar_request(const supervisor::SidecarAuth::Snapshot& auth, std::string method,
                                    std::string_view path, std::chrono::milliseconds timeout);
// The same with a JSON body and its content type.
common::HttpRequest sidecar_json_request(const supervisor::SidecarAuth::Snapshot& auth, std::string method,
                                         std::string_view path, const IpcJson& body, std::chrono::milliseconds timeout);

// A reply body read as JSON; the reader's own text when it is not JSON.
Result<IpcJson> parse_reply_json(const std::string& body);

// GET of a path of the API, with an optional query pair (key and value,
// form-encoded): "sidecar unreachable" without a reply, "sidecar auth
// failed" on 403, the body as JSON on 2xx, "sidecar error: …" otherwise.
inline constexpr std::chrono::milliseconds get_json_timeout{20000};
Result<IpcJson> sidecar_get_json(const SidecarApi& api, std::string_view path,
                                 const std::optional<std::pair<std::string, std::string>>& query = std::nullopt);

}  // namespace corvid::commands
