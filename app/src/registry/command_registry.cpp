/*
 * This file implements one-shot answers for command calls and the reading of a call's JSON
 * arguments by a row's specs. Copies of an Answer share one Call record. The first answer marks it
 * done under its mutex and goes to the Responder; if the last copy is dropped with no answer, the
 * Call's destructor rejects the call. read_args walks the row's specs in order, produces one
 * ArgValue per spec (empty for an absent or null optional) and returns at the first failure.
 */
#include "registry/command_registry.h"

#include <mutex>

#include <fmt/format.h>

namespace corvid::registry {

struct Answer::Call {
    Call(std::shared_ptr<Responder> r, std::string_view n) : responder(std::move(r)), name(n) {}
    // Runs when the last Answer copy releases the Call. A Call that was never answered is rejected
    // here, so the caller always gets a reply.
    ~Call() {
        if (!done && responder) responder->reject(fmt::format("command {} ended without an answer", name));
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    std::mutex mutex;
    std::shared_ptr<Responder> responder;
    std::string name;
    bool done = false;
};

Answer::Answer(std::shared_ptr<Responder> responder, std::string_view name)
    : call_(std::make_shared<Call>(std::move(responder), name)) {}

void Answer::operator()(BodyResult result) const {
    {
        // The done flag is tested and set under the lock, so only one of several racing answers
        // goes through. The responder is then called after the lock is released.
        std::lock_guard lock(call_->mutex);
        if (call_->done || !call_->responder) return;
        call_->done = true;
    }
    if (result)
        call_->responder->resolve(*result);
    else
        call_->responder->reject(result.error());
}

BodyResult into_ipc_result(const Result<void>& outcome) {
    if (!outcome) return make_error(outcome.error());
    return nlohmann::ordered_json(nullptr);
}

Result<Args> read_args(const CommandRow& row, const IpcPayload& payload) {
    std::vector<ArgValue> values;
    values.reserve(row.args.size());
    for (const auto& spec : row.args) {
        auto fail = [&](const std::string& detail) -> Result<Args> {
            return make_error(fmt::format("invalid args `{}` for command `{}`: {}", spec.key, row.name, detail));
        };
        // This check sits inside the loop, so a row with no arguments accepts a bytes payload,
        // while any row with arguments rejects one.
        if (std::holds_alternative<RawBytes>(payload)) {
            return fail(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                    row.name, spec.key));
        }
        const auto& body = std::get<nlohmann::json>(payload);
        const nlohmann::json* member = nullptr;
        // A body that is not an object is handled as if every key were missing. Required keys then
        // fail as missing, and optional ones read as absent.
        if (body.is_object()) {
            auto it = body.find(std::string(spec.key));
            if (it != body.end()) member = &*it;
        }
        if (!member) {
            if (!spec.optional) return fail(fmt::format("command {} missing required key {}", row.name, spec.key));
            values.emplace_back();
            continue;
        }
        // Null counts as absent only for optional specs. A null for a required key goes to the
        // spec's reader, which decides.
        if (member->is_null() && spec.optional) {
            values.emplace_back();
            continue;
        }
        // A reader failure comes back as text, which `fail` prefixes with the key and the command
        // name.
        auto value = json::read_value<ArgValue>(*member, [&](json::Reader& r) { return spec.read(r); });
        if (!value) return fail(value.error());
        values.push_back(std::move(value).value());
    }
    return Args(std::move(values));
}

}  // namespace corvid::registry
