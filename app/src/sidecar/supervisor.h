#pragma once

// Keeps the serve sidecar running: restarts after a crash (a few in a row at
// most, then `sidecar-dead` to the page), echoes its standard error, and
// rotates the shared auth token every hour.
//
// Threads: a supervision lives on the context's `loop` (the back end's
// service loop): the spawns, the reading of the child's output, the restart
// decisions and the rotation timer all run there, one at a time. Only the
// rotation's request goes to `spawn_task` (it waits for the sidecar's
// reply). The functions below may be called from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "common/result.h"
#include "registry/command_registry.h"
#include "registry/ipc.h"
#include "sidecar/sidecar_command.h"
#include "sidecar/sidecar_state.h"

namespace corvid::supervisor {

// {"reason": …, "status": …}. A reason that starts with
// sidecar_protocol::store_unusable_prefix is serve's own line on a trace
// store it cannot use ("trace store {path}: {error}"); serve is not started
// again then.
inline constexpr const char* sidecar_dead_event = "sidecar-dead";
// A new serve proved that it holds its token: {"port": …}. The page asks
// get_sidecar_auth again and dials it.
inline constexpr const char* sidecar_ready_event = "sidecar-ready";
// The listener on serve's port could not prove it is the serve just started
// (once per spawn): {"reason": "port … is held by a program that is not
// Corvid's serve", "port": …}. It gets no token; the proof is asked for
// again until that serve ends.
inline constexpr const char* sidecar_unproven_event = "sidecar-unproven";

struct SupervisorTimings {
    // A run longer than this starts the restart count afresh; a run of
    // exactly this length does not.
    std::chrono::nanoseconds restart_threshold = std::chrono::seconds(60);
    // Restarts in a row before supervision gives up.
    std::uint32_t max_restarts = 3;
    std::chrono::nanoseconds rotation_period = std::chrono::hours(1);
    std::chrono::milliseconds rotation_timeout = std::chrono::seconds(5);
};

// The monotonic clock a run's length is measured with. The supervisor reads
// it exactly twice per run: once right after the spawn, once at the
// termination.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
// Runs a task that finishes (the rotation's request) off the loop.
using TaskSpawner = std::function<void(std::function<void()>)>;
// Writes one diagnostic line: a source prefix ("sidecar: ") and the text.
using LogSink = std::function<void(std::string_view prefix, std::string_view message)>;

// What the supervision needs of the application: its managed values and
// services. Copies share the same state. Empty functions take the defaults
// (standard error, steady_clock, a thread per task, no events); `loop` must
// be set before a supervision starts.
struct SidecarContext {
    std::shared_ptr<SidecarAuth> auth = std::make_shared<SidecarAuth>();
    std::shared_ptr<SidecarHandle> handle = std::make_shared<SidecarHandle>();
    EventEmitter emit;
    LogSink log;
    SupervisorTimings timings;
    MonotonicClock clock;
    TaskSpawner spawn_task;
    // This run's capture secret, given to serve and to every intercept
    // proxy in CRVD_CAPTURE_SECRET; empty: none is passed.
    std::string capture_secret;
    // Told the port serve is started on whenever that port may have changed
    // (a saved port, proxy mode and back), as soon as it is chosen: the
    // back end's own capture processes then report there. Empty: nobody is
    // told.
    std::function<void(std::uint16_t port)> serve_port_moved;
    // Told the port of each serve as it is started, off the loop: the
    // capture processes that nobody tells (the relays AI clients start,
    // intercepts left by an earlier run) look for serve there, and deliver
    // once it has proved itself to them. Empty: nobody is told.
    std::function<void(std::uint16_t port)> serve_started;
    // Runs the supervision and the readers of the children's output: one
    // thread, one handler at a time.
    boost::asio::any_io_executor loop;

    void write(std::string_view prefix, std::string_view message) const;
    std::chrono::steady_clock::time_point now() const;
    void run_task(std::function<void()> task) const;
};

// Starts a supervisor for the serve sidecar unless one runs already (then
// only the line "sidecar: monitor loop already active, skipping duplicate
// start"). Never blocks. The caller has just stored `token` in SidecarAuth.
void start_sidecar_monitor(const SidecarContext& context, const SidecarSettings& settings, std::string token);

// The start of serve mode as set-up does it after killing leftovers: the
// restart count to 0, the stop flag cleared, a fresh token stored with
// `ws_port` in SidecarAuth, then start_sidecar_monitor.
void start_serve_supervision(const SidecarContext& context, const SidecarSettings& settings);

// Clears sidecar_monitor_active on behalf of a supervisor that is being
// replaced: it will not clear the flag of its successor when it ends.
void release_monitor_flag();

// Waits until no supervisor runs, `limit` at most; true when none runs.
bool wait_for_monitor_idle(std::chrono::milliseconds limit);

// "port 8765 is in use by another program": the `sidecar-dead` reason when
// serve ended because another program holds its port.
std::string port_in_use_text(std::uint16_t port);
// The port a line of serve's standard error names as held by another
// program; none for any other line.
std::optional<std::uint16_t> port_in_use_line(std::string_view line);

// Whether a save of the settings moves serve to `saved_port`: only while
// serve mode is wanted (no stop requested: proxy mode and the exit keep
// theirs; stop_proxy reads the saved port itself) and the port serve was
// last started on differs.
bool serve_port_changed(bool stop_requested, std::uint16_t serving_port, std::uint16_t saved_port);

// After a save of the settings: when serve_port_changed (SidecarAuth's port
// against `settings.ws_port`), ends the serve supervision that runs, stores
// a new token with the new port in SidecarAuth at once (the page's next
// get_sidecar_auth dials it), and starts a supervision on the new port with
// a fresh restart count once the old one has ended (2 s at most). Whatever
// stops serve meanwhile (a later save, proxy mode, the exit) cancels that
// start. Never blocks: the wait is a timer on the service loop. True when a
// restart was started; the context's serve_port_moved is then told the new
// port.
bool follow_saved_port(const SidecarContext& context, const SidecarSettings& settings);

// "exit code 1, signal none".
std::string termination_status_text(std::optional<int> code, std::optional<int> signal);

// Command `get_sidecar_auth`: {"port": …, "token": …} from SidecarAuth; the
// token "" until the serve that holds it has proved itself. Until then it
// also carries "stopped", the reason of the last sidecar-dead, if any.
Result<nlohmann::json> get_sidecar_auth(const SidecarContext& context);

// After the spawn of a serve with `token` on `port`: asks it to prove itself
// (serve_proof.h) every 200 ms while `current()` holds; once it has, marks
// SidecarAuth proven and emits sidecar-ready. Never blocks.
void prove_new_serve(const SidecarContext& context, std::string token, std::uint16_t port,
                     std::function<bool()> current);

// Row get_sidecar_auth.
void register_sidecar(registry::CommandRegistry& registry, std::shared_ptr<const SidecarContext> context);

}  // namespace corvid::supervisor
