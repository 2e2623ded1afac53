// serve --ws-port P [--db PATH]: the trace store, the HTTP API and the live feed.
#include <charconv>

#include <fmt/format.h>

#include "platform/diagnostics.h"
#include "platform/env.h"
#include "serve/http_rules.h"
#include "serve/serve.h"
#include "verbs/verb_support.h"
#include "verbs/verbs.h"

namespace corvid::sidecar {

int serve_verb(const Args& args) {
    auto flags = parse_flags(args, {{"ws-port"}, {"db"}});
    if (!flags) {
        platform::log_line("serve: " + flags.error());
        return 2;
    }
    auto port = parse_port("ws-port", flags->get("ws-port"));
    if (!port) {
        platform::log_line("serve: " + port.error());
        return 2;
    }
    ServeOptions options;
    options.port = *port;
    auto db = store_path(*flags);
    if (!db) {
        platform::log_line("serve: no --db given and no application data folder: " + db.error());
        return 1;
    }
    options.db_path = *db;
    options.token = platform::get_env("CRVD_AUTH_TOKEN").value_or("");
    if (auto pid = platform::get_env("CRVD_PARENT_PID")) {
        int value = 0;
        auto [end, ec] = std::from_chars(pid->data(), pid->data() + pid->size(), value);
        if (ec == std::errc() && end == pid->data() + pid->size() && value > 0) {
            options.parent_pid = value;
        } else {
            platform::log_line(fmt::format("CRVD_PARENT_PID '{}' is not a process id; ignored", *pid));
        }
    }
    options.inject_origins = inject_origins(platform::get_env("CRVD_INJECT_ORIGINS"));
    options.capture_secret = platform::get_env("CRVD_CAPTURE_SECRET").value_or("");
    return run_serve(options);
}

}  // namespace corvid::sidecar
