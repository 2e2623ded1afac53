#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "capture/record.h"
#include "sinks/fanout.h"

namespace corvid::sidecar {

struct HttpProxyOptions {
    std::string upstream;     // --upstream
    unsigned short port = 0;  // --port, on 127.0.0.1
    CaptureTags tags;         // session_id: the run's id when a session names none
    // Origins beside loopback ones whose pages may use the proxy: the app's
    // own page (and those listed in CRVD_INJECT_ORIGINS).
    std::vector<std::string> own_origins = {"corvid://localhost"};
    // A listener on 127.0.0.1:port that the back end made and handed us
    // (--listen-fd): served in place of binding the port; -1: none.
    int listen_fd = -1;
    // How long to keep trying to bind a port that is still taken.
    int bind_retry_ms = 3000;
    // An intercept: the port is shared with a successor of ours (see
    // listen_with_retry), and SIGUSR1 hands it over: the listener closes at
    // once, exchanges under way get `stop_grace` to finish, then
    // `handed_over` runs (on the proxy's thread; it need not return), or
    // without one run_http_proxy returns 0. SIGTERM, SIGINT and SIGHUP (the
    // end of the session) end it the same way, with `before_end` first: it
    // runs on a thread of its own while the listener still takes
    // connections, so that the port is not let go before it has returned.
    bool hand_over = false;
    std::chrono::milliseconds stop_grace{1000};
    std::function<void()> handed_over;
    std::function<void()> before_end;
    // Proxy mode only: the OAuth access token while one is active, for
    // forwarded requests that carry no Authorization. Intercepts have none.
    std::function<std::optional<std::string>()> bearer_token;
    // How long the upstream may take to begin an answer: past it the client
    // gets 504.
    std::chrono::milliseconds answer_limit{300000};
    // The bytes kept for records that have not gone on to the sinks yet,
    // across all connections (RecordBudget), and how long a connection waits
    // for its share before the record under way is given up.
    std::size_t record_budget = 64u << 20;
    std::chrono::milliseconds record_wait{5000};
    // How long a record made waits for room in a sink's queue (a busy serve
    // may take seconds over a batch of large records) before it is dropped.
    std::chrono::milliseconds sink_wait{30000};
};

// Runs the reverse proxy until the process ends. Returns when it cannot
// start (the exit code, with the reason already on standard error), or 0
// once a hand-over has ended it.
int run_http_proxy(const HttpProxyOptions& options, RecordFanout& reporter);

}  // namespace corvid::sidecar
