#pragma once

#include <string>

#include "capture/record.h"
#include "sinks/fanout.h"

namespace corvid::sidecar {

struct HttpProxyOptions {
    std::string upstream;     // --upstream
    unsigned short port = 0;  // --port, on 127.0.0.1
    CaptureTags tags;         // session_id: the run's id when a session names none
    // How long to keep trying to bind a port that is still taken.
    int bind_retry_ms = 3000;
};

// Runs the reverse proxy until the process ends. Returns only when it
// cannot start: the exit code, with the reason already on standard error.
int run_http_proxy(const HttpProxyOptions& options, RecordFanout& reporter);

}  // namespace corvid::sidecar
