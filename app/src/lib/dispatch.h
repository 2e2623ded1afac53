#pragma once

// The command dispatcher: maps each command name from the page to its body,
// reads the body's typed arguments from the call, runs it (inline on the
// event-loop thread, or as a task on the shared run time) and answers the
// call exactly once.
//
// The bodies live in a table that the composition root fills: each later
// service plugs its own rows in with CommandBodies::plug, binding whatever
// it needs ahead of the arguments (the application, a managed state value)
// into the function. A row nobody has plugged answers
// "{name} is not available in this build".

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "aggregator_setup/deploy_config.h"
#include "commands/export_format.h"
#include "commands/settings.h"
#include "platform/ipc.h"
#include "common/result.h"

namespace corvid::lib {

enum class Runs {
    inline_on_loop,  // before dispatch_command returns, on the loop thread
    spawned,         // as a detached task on the shared run time
};

enum class ArgType { text, u16, u32, i64, boolean, text_list, json_value, settings, deploy_config, export_format };

struct ArgSpec {
    std::string_view key;  // camelCase member name
    ArgType type;
    bool optional = false;  // missing or null: absent
};

struct CommandRow {
    std::string_view name;
    Runs runs;
    std::vector<ArgSpec> args;
};

// The 37 commands, in the order their names are tested.
const std::vector<CommandRow>& command_table();
// The row of a name (exact bytes), or nothing.
std::optional<std::size_t> find_command(std::string_view name);

// One read argument; monostate when an optional one is absent.
using ArgValue = std::variant<std::monostate, std::string, std::uint16_t, std::uint32_t, std::int64_t, bool,
                              std::vector<std::string>, nlohmann::json, commands::Settings,
                              aggregator_setup::DeployConfig, commands::ExportFormat>;

// A body's arguments, in its row's order.
class Args {
public:
    Args() = default;
    explicit Args(std::vector<ArgValue> values) : values_(std::move(values)) {}

    std::size_t size() const { return values_.size(); }
    bool present(std::size_t i) const { return !std::holds_alternative<std::monostate>(values_.at(i)); }
    const ArgValue& value(std::size_t i) const { return values_.at(i); }
    // A required argument (or a present optional one).
    template <class T>
    const T& get(std::size_t i) const {
        return std::get<T>(values_.at(i));
    }
    // An optional argument: nothing when absent.
    template <class T>
    std::optional<T> maybe(std::size_t i) const {
        if (!present(i)) return std::nullopt;
        return std::get<T>(values_.at(i));
    }

private:
    std::vector<ArgValue> values_;
};

// Reads a call's arguments by the row's rules. The error is the text the
// page sees: "invalid args `{key}` for command `{name}`: {detail}".
Result<Args> read_args(const CommandRow& row, const IpcPayload& payload);

// A body's outcome: its value as JSON (records keep their field order), or
// an error text.
using BodyResult = Result<nlohmann::ordered_json>;
using Body = std::function<BodyResult(const Args&)>;

// The outcome of a command whose success carries no value: null, or the
// error text unchanged.
BodyResult into_ipc_result(const Result<void>& outcome);

class CommandBodies {
public:
    // Every row answers "{name} is not available in this build".
    CommandBodies();
    // Replaces a row's body. Returns false for a name outside the table.
    bool plug(std::string_view name, Body body);
    const Body& body(std::size_t row) const { return bodies_.at(row); }

private:
    std::vector<Body> bodies_;
};

// The table with the rows that stand today plugged in: get_settings and
// set_settings.
CommandBodies builtin_bodies();

// Takes one call over. False when the name is not in the table (the call
// is then dropped unanswered and the bridge answers it); true otherwise:
// an inline row has been answered when this returns, a spawned row will be
// answered by its task. Runs spawned rows on lib::run_time().
bool dispatch_command(const CommandBodies& bodies, EventLoop& loop, const std::string& name, IpcPayload payload,
                      std::shared_ptr<Responder> responder);

// The handler the shell registers.
CommandHandler make_command_handler(std::shared_ptr<const CommandBodies> bodies, EventLoop& loop);

}  // namespace corvid::lib
