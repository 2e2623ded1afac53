#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvid::sidecar {

namespace oauth {
class OAuthState;
}

struct ServeOptions {
    unsigned short port = 0;
    std::filesystem::path db_path;
    std::string token;                // CRVD_AUTH_TOKEN
    std::optional<pid_t> parent_pid;  // CRVD_PARENT_PID
    std::vector<std::string> inject_origins;
    // A WebSocket client with more than this many bytes of frames waiting
    // is closed as too slow.
    std::size_t ws_queue_limit_bytes = 8u << 20;
    // How long to keep trying to bind a port that is still taken.
    int bind_retry_ms = 5000;
    // Stop once standard input ends (proxy mode, which stands in for serve).
    bool stop_at_stdin_end = false;
    // Our capture processes' per-run secret (CRVD_CAPTURE_SECRET): records
    // posted with it may carry what a replay of them needs.
    std::string capture_secret;
    // The OAuth client's state, when the process shares it with its proxy
    // (proxy mode); else serve keeps one of its own.
    std::shared_ptr<oauth::OAuthState> oauth;
};

class RecordSink;

// One run of serve. Proxy mode runs one beside its proxy and hands it its
// records directly (own_capture_sink) instead of posting them to itself.
class ServeRun {
public:
    explicit ServeRun(const ServeOptions& options);
    ~ServeRun();
    ServeRun(const ServeRun&) = delete;
    ServeRun& operator=(const ServeRun&) = delete;

    // A sink for this process's own capture: its records go to this serve's
    // store and feed as a trusted capture's (their replay data kept). Usable
    // from any thread at any time; records handed to it after run() has
    // returned are dropped.
    std::unique_ptr<RecordSink> own_capture_sink();

    // Opens the store and checks that it takes a write, binds (retrying a
    // port still taken) and serves until SIGTERM/SIGINT, the parent's end or
    // (stop_at_stdin_end) the end of standard input; then writes out what
    // the store was handed. The exit code: store_unusable_exit_code (after
    // the line "trace store {path}: {error}") when the store cannot be used.
    int run();

    struct State;  // shared with the sink

private:
    std::shared_ptr<State> state_;
};

// Runs `serve` until SIGTERM/SIGINT or the parent's end; the exit code.
int run_serve(const ServeOptions& options);

}  // namespace corvid::sidecar
