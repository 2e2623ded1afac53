#pragma once

// The back end's command contract: the seam between the page's command
// bridge (lib/bridge.h) and the command dispatcher, and the values the
// modules' commands take and answer with. Neither side needs to know the
// other's internals: the bridge hands each call over as a name, a payload
// and a responder; the dispatcher answers through the responder, from any
// thread. The desktop platform knows none of this.

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace corvid {

// Every value that crosses the bridge keeps its members in the order they
// were built in: records go to the page with their fields in declaration
// order.
using IpcJson = nlohmann::ordered_json;

// What a call carries: a JSON value (normally an object of camelCase
// arguments), or raw bytes when the page passed an ArrayBuffer or a typed
// array.
struct RawBytes {
    std::string bytes;
};
using IpcPayload = std::variant<nlohmann::json, RawBytes>;

// Answers one call. Exactly one of resolve or reject takes effect; later
// answers are ignored. Safe to call from any thread: the shell hands the
// answer to the UI thread itself.
class Responder {
public:
    virtual ~Responder() = default;
    virtual void resolve(IpcJson value) = 0;
    virtual void reject(std::string error) = 0;
};

// Pushes a named event with a JSON payload to every listener in the page.
// Failures are ignored by callers.
using EventEmitter = std::function<void(const std::string& event, const IpcJson& payload)>;

// The dispatcher's entry point as the shell sees it: true when the name is a
// command of ours (it is then answered through the responder, now or
// later), false when it is not (the shell rejects it with
// "Command {} not found").
using CommandHandler =
    std::function<bool(const std::string& name, IpcPayload payload, std::shared_ptr<Responder> responder)>;

}  // namespace corvid
