// serve --ws-port P [--db PATH]: the trace store, the HTTP API and the live feed.
#include <charconv>

#include <fmt/format.h>

#include "common/diagnostics.h"
#include "common/env.h"
#include "common/sidecar_protocol.h"
#include "serve/http_rules.h"
#include "serve/serve.h"
#include "verbs/verb_support.h"
#include "verbs/verbs.h"

namespace corvid::sidecar {

int serve_verb(const Args& args) {
    auto flags = parse_flags(args, {{"ws-port"}, {"db"}});
    if (!flags) {
        common::log_line("serve: " + flags.error());
        // Serve is not a one-shot verb, so failures go only to stderr: 2 for wrong flags, 1 when
        // no store can be found.
        return 2;
    }
    auto port = parse_port("ws-port", flags->get("ws-port"));
    if (!port) {
        common::log_line("serve: " + port.error());
        return 2;
    }
    ServeOptions options;
    options.port = *port;
    auto db = store_path(*flags);
    if (!db) {
        common::log_line("serve: no --db given and no application data folder: " + db.error());
        return 1;
    }
    options.db_path = *db;
    // A missing token becomes the empty string.
    options.token = common::get_env(sidecar_protocol::auth_token_env).value_or("");
    if (auto pid = common::get_env(sidecar_protocol::parent_pid_env)) {
        int value = 0;
        // The whole value must parse as a positive int: "123x" or "0" is logged and ignored,
        // parent_pid stays unset, and serve still starts.
        auto [end, ec] = std::from_chars(pid->data(), pid->data() + pid->size(), value);
        if (ec == std::errc() && end == pid->data() + pid->size() && value > 0) {
            options.parent_pid = value;
        } else {
            common::log_line(
                fmt::format("{} '{}' is not a process id; ignored", sidecar_protocol::parent_pid_env, *pid));
        }
    }
    options.inject_origins = inject_origins(common::get_env(sidecar_protocol::inject_origins_env));
    options.capture_secret = common::get_env(sidecar_protocol::capture_secret_env).value_or("");
    return run_serve(options);
}

}  // namespace corvid::sidecar
