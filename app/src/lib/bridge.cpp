/*
 * Carries calls between the page's injected script and the program. A message passes handle() in a
 * fixed order: origin check, decoding, frame-key comparison, then either the command dispatcher
 * for ordinary names or the permission check and call_service for "plugin:" keys. Each call gets a
 * BridgeResponder whose first answer is encoded as {ok, value} or {ok, error} and sent once.
 * EventListeners holds the page's subscriptions, which emit() turns into dispatch scripts run in
 * the page. emitter() hands out a callable that reaches emit() on the loop thread.
 */
#include "lib/bridge.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "common/base64.h"
#include "common/client_config.h"
#include "common/json_limits.h"
#include "common/paths.h"
#include "common/random.h"
#include "common/text.h"
#include "lib/app_config.h"

namespace corvid::lib {

namespace {

namespace fs = std::filesystem;

// The script returns early if the global already exists or the window has no "corvid" message
// handler. Each invoke posts one JSON string carrying the key. An ArrayBuffer or typed array goes
// as base64, built in 0x8000-byte chunks so each String.fromCharCode.apply call gets a bounded
// argument count. A serialization error rejects the promise with its text. The reply is parsed as
// {ok, value|error}. The global is frozen and non-writable, non-configurable and non-enumerable.
constexpr std::string_view script = R"JS((() => {
  "use strict";
  if (window.__CORVID__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.corvid;
  if (!channel) return;
  const key = "@FRAME_KEY@";
  const post = channel.postMessage.bind(channel);
  const callbacks = new Map();
  let nextCallback = 1;

  function transformCallback(fn, once) {
    const id = nextCallback++;
    callbacks.set(id, { fn, once: !!once });
    return id;
  }
  function unregisterCallback(id) {
    callbacks.delete(id);
  }
  function dispatch(id, event) {
    const cb = callbacks.get(id);
    if (!cb) return;
    if (cb.once) callbacks.delete(id);
    if (typeof cb.fn === "function") cb.fn(event);
  }
  function base64(bytes) {
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000)
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }
  function invoke(cmd, args) {
    let message;
    try {
      if (args instanceof ArrayBuffer) {
        message = { cmd: String(cmd), key, raw: base64(new Uint8Array(args)) };
      } else if (ArrayBuffer.isView(args)) {
        message = { cmd: String(cmd), key, raw: base64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)) };
      } else {
        message = { cmd: String(cmd), key, args: args === undefined ? {} : args };
      }
      message = JSON.stringify(message);
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post(message).then(
      (reply) => {
        const r = JSON.parse(reply);
        if (r.ok) return r.value;
        throw r.error;
      },
      (e) => { throw String(e && e.message !== undefined ? e.message : e); });
  }
  Object.defineProperty(window, "__CORVID__", {
    value: Object.freeze({ invoke, transformCallback, unregisterCallback, __dispatch: dispatch }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)JS";

// Compact output with non-ASCII kept as is; invalid UTF-8 is replaced with U+FFFD instead of
// throwing, so any value can still be sent. The second overload does the same for IpcJson.
std::string dump(const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }
std::string dump(const IpcJson& v) { return v.dump(-1, ' ', false, IpcJson::error_handler_t::replace); }

// Answers one call exactly once; a responder dropped without an answer
// still settles the page's promise.
class BridgeResponder : public Responder {
public:
    explicit BridgeResponder(std::function<void(std::string)> send) : send_(std::move(send)) {}
    // Runs when the last shared owner lets go, so a command that stores the responder and never
    // answers still settles the page's promise at that point.
    ~BridgeResponder() override {
        if (!done_.exchange(true)) send_(encode_reject("the command ended without a reply"));
    }
    void resolve(IpcJson value) override {
        if (!done_.exchange(true)) send_(encode_resolve(value));
    }
    void reject(std::string error) override {
        if (!done_.exchange(true)) send_(encode_reject(error));
    }

private:
    std::function<void(std::string)> send_;
    // Set by whichever of resolve, reject or the destructor runs first; exchange makes the
    // test-and-set atomic, so a second answer from another thread is dropped silently.
    std::atomic<bool> done_{false};
};

// Fails unless args is an object whose member has the right type, naming the argument and command
// in the error text.
Result<std::string> string_arg(const nlohmann::json& args, const char* name, const std::string& key) {
    if (!args.is_object() || !args.contains(name) || !args[name].is_string())
        return make_error(fmt::format("invalid args `{}` for command `{}`: expected a string", name, key));
    return args[name].get<std::string>();
}

// is_number_unsigned admits only non-negative integers, so 12 passes while -1 or 1.5 fail with
// "invalid args `handler` for command `plugin:event|listen`: expected a number".
Result<std::uint64_t> number_arg(const nlohmann::json& args, const char* name, const std::string& key) {
    if (!args.is_object() || !args.contains(name) || !args[name].is_number_unsigned())
        return make_error(fmt::format("invalid args `{}` for command `{}`: expected a number", name, key));
    return args[name].get<std::uint64_t>();
}

// Used when listing a folder fails, in the same "failed to read <path>: " form as the file reads.
std::string io_error(const std::error_code& ec, const fs::path& p) {
    return fmt::format("failed to read {}: {}", p.string(), common::os_error_text(ec.value()));
}

}  // namespace

// Only the first marker is replaced, and the key is placed between the script's quotes without
// escaping.
std::string bridge_script(std::string_view frame_key) {
    std::string s(script);
    const std::string_view mark = "@FRAME_KEY@";
    s.replace(s.find(mark), mark.size(), frame_key);
    return s;
}

Result<BridgeCall> decode_bridge_message(std::string_view text) {
    // The depth check runs on the raw text before nlohmann builds any tree from it.
    if (corvid::json::nested_too_deep(text))
        return make_error(fmt::format("invalid bridge message: {}", corvid::json::too_deep_message));
    // Parsing without exceptions yields a discarded value on bad JSON, which is then refused like
    // a non-object.
    nlohmann::json msg = nlohmann::json::parse(text, nullptr, false);
    if (msg.is_discarded() || !msg.is_object()) return make_error("invalid bridge message: not a JSON object");
    auto cmd = msg.find("cmd");
    if (cmd == msg.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
        return make_error("invalid bridge message: no command name");
    // The payload defaults to an empty object when neither raw nor args is present.
    BridgeCall call{cmd->get<std::string>(), nlohmann::json::object(), {}};
    // A missing or non-string key leaves key empty, which handle() then refuses.
    if (auto key = msg.find("key"); key != msg.end() && key->is_string()) call.key = key->get<std::string>();
    // raw wins when both raw and args are present; args is kept as whatever JSON value it is, not
    // only an object.
    if (auto raw = msg.find("raw"); raw != msg.end()) {
        if (!raw->is_string()) return make_error("invalid bridge message: raw bytes are not base64 text");
        auto bytes = common::base64_decode(raw->get_ref<const std::string&>());
        if (!bytes) return make_error("invalid bridge message: raw bytes are not base64 text");
        call.payload = RawBytes{std::move(*bytes)};
    } else if (auto args = msg.find("args"); args != msg.end()) {
        call.payload = *args;
    }
    return call;
}

std::string encode_resolve(const IpcJson& value) {
    IpcJson reply;
    reply["ok"] = true;
    reply["value"] = value;
    return dump(reply);
}

std::string encode_reject(std::string_view error) {
    // The error text goes through utf8_lossy as well as dump(), so the test's "bad \xff byte"
    // arrives as "bad" followed by U+FFFD and "byte".
    return dump(nlohmann::json{{"ok", false}, {"error", common::utf8_lossy(error)}});
}

std::string event_dispatch_script(std::uint64_t handler, std::string_view event, std::uint64_t listener_id,
                                  const IpcJson& payload) {
    // The leading window.__CORVID__ check in the script makes it do nothing in a document where
    // the bridge script did not define the global; name, listener id and payload travel as one
    // JSON object literal.
    IpcJson e;
    e["event"] = std::string(event);
    e["id"] = listener_id;
    e["payload"] = payload;
    return fmt::format("window.__CORVID__ && window.__CORVID__.__dispatch({}, {});", handler, dump(e));
}

bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    // The cast to unsigned char keeps bytes above 0x7F from reaching isalnum as negative values.
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_'))
            return false;
    return true;
}

// Ids start at 1 and only grow, and duplicates are not merged: listening twice to one event with
// one handler gives two ids and two dispatches per emit.
std::uint64_t EventListeners::listen(std::string event, std::uint64_t handler) {
    std::lock_guard lock(mutex_);
    std::uint64_t id = next_id_++;
    listeners_.emplace(id, std::make_pair(std::move(event), handler));
    return id;
}

// The id must belong to the named event; an unknown id or a mismatched name is ignored without
// error.
void EventListeners::unlisten(std::string_view event, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = listeners_.find(id);
    if (it != listeners_.end() && it->second.first == event) listeners_.erase(it);
}

void EventListeners::clear() {
    std::lock_guard lock(mutex_);
    listeners_.clear();
}

// Returns a copy taken under the lock, in ascending id order from the map, so callers run page
// scripts without holding the mutex.
std::vector<std::pair<std::uint64_t, std::uint64_t>> EventListeners::of(std::string_view event) const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (auto& [id, l] : listeners_)
        if (l.first == event) out.emplace_back(id, l.second);
    return out;
}

namespace {

bool constant_time_equal(std::string_view a, std::string_view b) {
    // Unequal lengths return at once; for equal lengths every byte is compared and the differences
    // ORed together, so the time does not depend on where the first mismatch lies.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// One key per Bridge instance; the tests expect 32 characters.
std::string new_frame_key() { return common::random_hex(16); }

}  // namespace

Bridge::Bridge(BridgeConfig config) : config_(std::move(config)), frame_key_(new_frame_key()) {}

bool Bridge::is_app_origin(std::string_view page_uri) const {
    // An empty app_origin accepts no page, so a default BridgeConfig refuses every call; an
    // address url_origin cannot parse is refused too.
    auto origin = url_origin(page_uri);
    return origin && !config_.app_origin.empty() && *origin == config_.app_origin;
}

void Bridge::handle(std::string_view message, const CallSite& site, std::function<void(std::string)> send) {
    // Shared so a dispatcher command can keep it past this call and answer later from any thread;
    // every early return below answers through it, which sets done_ and keeps its destructor
    // silent.
    auto responder = std::make_shared<BridgeResponder>(std::move(send));
    // Only the app's own page may reach the program at all: a page the view
    // was led to elsewhere gets nothing, our own commands included.
    if (!is_app_origin(site.page_uri)) {
        responder->reject("calls are only accepted from the app's own page");
        return;
    }
    auto call = decode_bridge_message(message);
    if (!call) {
        responder->reject(call.error());
        return;
    }
    // A frame inside our page posts to the same handler, under the top
    // document's address, but cannot sign: only the top document may call.
    if (frame_key_.empty() || !constant_time_equal(call->key, frame_key_)) {
        responder->reject("calls are only accepted from the app's own page");
        return;
    }
    // Names not starting with "plugin:" go to the dispatcher; with none configured, or when it
    // returns false, the page gets "Command <name> not found".
    if (call->cmd.rfind("plugin:", 0) != 0) {
        if (!config_.commands || !config_.commands(call->cmd, std::move(call->payload), responder))
            responder->reject(fmt::format("Command {} not found", call->cmd));
        return;
    }
    Caller caller{true, site.window_label, site.window_label};
    // plugin: keys must pass the permission check for this window before any service runs, and its
    // error text reaches the page unchanged.
    if (auto ok = config_.permissions->check(call->cmd, caller); !ok) {
        responder->reject(ok.error());
        return;
    }
    // A raw-bytes payload reaches the services as an empty object.
    const nlohmann::json* args = std::get_if<nlohmann::json>(&call->payload);
    call_service(call->cmd, args ? *args : nlohmann::json::object(), responder);
}

// Each branch answers through r and returns; a key that matches none, having passed the permission
// check, ends with "<key> is not available".
void Bridge::call_service(const std::string& key, const nlohmann::json& args, std::shared_ptr<Responder> r) {
    if (key == "plugin:app|version") return r->resolve(config_.version);

    if (key == "plugin:event|listen") {
        auto event = string_arg(args, "event", key);
        if (!event) return r->reject(event.error());
        if (!valid_event_name(*event)) return r->reject(fmt::format("invalid event name `{}`", *event));
        auto handler = number_arg(args, "handler", key);
        if (!handler) return r->reject(handler.error());
        // The answer is the new listener id, which the page later passes back as eventId to
        // unlisten.
        return r->resolve(listeners_.listen(*event, *handler));
    }
    if (key == "plugin:event|unlisten") {
        auto event = string_arg(args, "event", key);
        if (!event) return r->reject(event.error());
        auto id = number_arg(args, "eventId", key);
        if (!id) return r->reject(id.error());
        listeners_.unlisten(*event, *id);
        return r->resolve(nullptr);
    }
    // Both keys reach this bridge's listeners synchronously on the calling thread. string_arg has
    // already made sure args is an object, so args.value cannot meet a non-object; a missing
    // payload becomes null.
    if (key == "plugin:event|emit" || key == "plugin:event|emit_to") {
        auto event = string_arg(args, "event", key);
        if (!event) return r->reject(event.error());
        if (!valid_event_name(*event)) return r->reject(fmt::format("invalid event name `{}`", *event));
        emit(*event, args.value("payload", nlohmann::json()));
        return r->resolve(nullptr);
    }

    if (key == "plugin:dialog|open") {
        if (!config_.window.open_dialog) return r->reject(fmt::format("{} is not available", key));
        // A missing or non-object "options" is replaced by an empty object before the dialog sees
        // it.
        nlohmann::json options =
            args.is_object() ? args.value("options", nlohmann::json::object()) : nlohmann::json::object();
        if (!options.is_object()) options = nlohmann::json::object();
        // r is captured by value, so the responder lives until the dialog calls done, which may be
        // after this method returns.
        config_.window.open_dialog(options, [r](nlohmann::json chosen) { r->resolve(std::move(chosen)); });
        return;
    }

    if (key == "plugin:fs|exists" || key == "plugin:fs|read_text_file" || key == "plugin:fs|read_dir") {
        // Without an app_data_dir hook every file call fails with "unknown path".
        auto root = config_.app_data_dir ? config_.app_data_dir() : Result<fs::path>(make_error("unknown path"));
        if (!root) return r->reject(root.error());
        auto path_text = string_arg(args, "path", key);
        if (!path_text) return r->reject(path_text.error());
        // FsScope decides whether the text names something admitted under the app-data root, and
        // its refusal goes to the page unchanged.
        auto path = FsScope(*root).admit(*path_text);
        if (!path) return r->reject(path.error());
        std::error_code ec;
        // With the error_code overload a failing check yields false rather than an error reply.
        if (key == "plugin:fs|exists") return r->resolve(fs::exists(*path, ec));
        if (key == "plugin:fs|read_text_file") {
            // On the UI thread: a FIFO here must not stop the window.
            auto bytes = client_config::read_config_file(*path);
            if (!bytes) return r->reject(fmt::format("failed to read {}: {}", path->string(), bytes.error()));
            return r->resolve(common::utf8_lossy(*bytes));
        }
        nlohmann::json entries = nlohmann::json::array();
        // Iteration stops at the first error, and then the whole listing is refused rather than
        // returned in part. The per-entry type queries share e2, whose errors are ignored and read
        // as false.
        for (fs::directory_iterator it(*path, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code e2;
            entries.push_back({{"name", common::utf8_lossy(it->path().filename().string())},
                               {"isDirectory", it->is_directory(e2)},
                               {"isFile", it->is_regular_file(e2)},
                               {"isSymlink", it->is_symlink(e2)}});
        }
        if (ec) return r->reject(io_error(ec, *path));
        return r->resolve(std::move(entries));
    }

    // Granted, but not offered: nothing of ours writes files, installs
    // updates, starts programs or changes the tray on the page's behalf.
    r->reject(fmt::format("{} is not available", key));
}

// Holds only a weak pointer, so the emitter does not keep the bridge alive and does nothing once
// it is gone. Off the loop thread it posts the emit, capturing the weak pointer again so a bridge
// destroyed before the task runs drops the event; with no loop configured it emits on the calling
// thread.
EventEmitter Bridge::emitter() {
    std::weak_ptr<Bridge> weak = weak_from_this();
    return [weak](const std::string& event, const nlohmann::json& payload) {
        auto self = weak.lock();
        if (!self) return;
        if (self->config_.loop && !self->config_.loop->is_loop_thread()) {
            self->config_.loop->post([weak, event, payload] {
                if (auto s = weak.lock()) s->emit(event, payload);
            });
            return;
        }
        self->emit(event, payload);
    };
}

void Bridge::emit(const std::string& event, const IpcJson& payload) {
    // Without a run_script hook events are dropped; otherwise each listener of the name gets one
    // script with its own handler and id.
    if (!config_.window.run_script) return;
    for (auto [id, handler] : listeners_.of(event))
        config_.window.run_script(event_dispatch_script(handler, event, id, payload));
}

}  // namespace corvid::lib
