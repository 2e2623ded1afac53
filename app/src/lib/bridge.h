#pragma once

// The page's command bridge: the script injected into every document
// (`window.__CORVID__`), the message format between it and the program, and
// the routing of each call: "plugin:" keys to the permission check and the
// shell's own services, everything else to the command dispatcher.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "lib/permissions.h"
#include "platform/event_loop.h"
#include "registry/ipc.h"

namespace corvid::lib {

// The script run at the start of the top document (never in a frame). It
// defines window.__CORVID__ with invoke(cmd, args) → Promise and
// transformCallback(fn, once) → callback id, and signs every call with
// `frame_key`, which nothing in the page can read: a frame inside the page
// reaches the same message handler, but not the key.
std::string bridge_script(std::string_view frame_key);

// One call as the page sends it: {"cmd": name, "args": value} or, for an
// ArrayBuffer or typed array, {"cmd": name, "raw": base64}; with "key" the
// frame key.
struct BridgeCall {
    std::string cmd;
    IpcPayload payload;
    std::string key;
};
Result<BridgeCall> decode_bridge_message(std::string_view text);

// What the page's promise gets: {"ok": true, "value": v} or
// {"ok": false, "error": text}.
std::string encode_resolve(const IpcJson& value);
std::string encode_reject(std::string_view error);

// The script that hands one event to the page callback `handler`.
std::string event_dispatch_script(std::uint64_t handler, std::string_view event, std::uint64_t listener_id,
                                  const IpcJson& payload);

// Event names: letters, digits, '-', '/', ':' and '_'.
bool valid_event_name(std::string_view name);

// The page's event listeners: listener id → (event, page callback id).
class EventListeners {
public:
    std::uint64_t listen(std::string event, std::uint64_t handler);
    void unlisten(std::string_view event, std::uint64_t id);
    void clear();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> of(std::string_view event) const;  // (id, handler)

private:
    mutable std::mutex mutex_;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, std::pair<std::string, std::uint64_t>> listeners_;
};

// What the bridge needs of the window it serves.
struct WindowHooks {
    // Runs a script in the page (UI thread only).
    std::function<void(std::string script)> run_script;
    // Shows an open dialog; `done` gets the chosen path(s) or null.
    std::function<void(const nlohmann::json& options, std::function<void(nlohmann::json)> done)> open_dialog;
};

struct BridgeConfig {
    const PermissionSet* permissions = nullptr;
    CommandHandler commands;
    std::string app_origin;  // the only origin whose page may call
    std::string version;
    std::shared_ptr<platform::EventLoop> loop;
    WindowHooks window;
    // The application data folder, the file-system scope's root.
    std::function<Result<std::filesystem::path>()> app_data_dir;
};

// Where a call comes from.
struct CallSite {
    std::string page_uri;
    std::string window_label;
};

class Bridge : public std::enable_shared_from_this<Bridge> {
public:
    explicit Bridge(BridgeConfig config);

    // Handles one message from the page (UI thread). `send` delivers the
    // encoded reply; it may be called from any thread, exactly once.
    void handle(std::string_view message, const CallSite& site, std::function<void(std::string)> send);

    // Pushes an event to every page listener of its name; any thread.
    EventEmitter emitter();

    // A new document is loading: the old page's listeners are gone.
    void page_unloaded() { listeners_.clear(); }

    bool is_app_origin(std::string_view page_uri) const;

    // The key the top document's script signs its calls with, made afresh
    // for each run of the program, and that script.
    const std::string& frame_key() const { return frame_key_; }
    std::string script() const { return bridge_script(frame_key_); }

private:
    void call_service(const std::string& key, const nlohmann::json& args, std::shared_ptr<Responder> r);
    void emit(const std::string& event, const IpcJson& payload);

    BridgeConfig config_;
    EventListeners listeners_;
    std::string frame_key_;
};

}  // namespace corvid::lib
