#pragma once

// The command dispatcher: maps each command name from the page to its row,
// reads the row's typed arguments from the call, runs its body (inline on
// the event-loop thread, or as a task on the shared pool) and answers the
// call exactly once.
//
// The fixed list of the 38 names, in the order they are tested, and how
// each runs, is the dispatcher's own; the rows come from the modules
// (registry/command_registry.h), and the table is only built when each
// name of the list is registered exactly once and nothing else is.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/event_loop.h"
#include "registry/command_registry.h"
#include "registry/ipc.h"

namespace corvid::lib {

using registry::Answer;
using registry::Args;
using registry::ArgValue;
using registry::BodyResult;
using registry::into_ipc_result;

enum class Runs {
    inline_on_loop,  // before dispatch_command returns, on the loop thread
    spawned,         // as a detached task on the shared pool
};

struct CommandName {
    std::string_view name;
    Runs runs;
};

// The 38 commands, in the order their names are tested.
const std::vector<CommandName>& command_table();
// The position of a name (exact bytes) in the list, or nothing.
std::optional<std::size_t> find_command(std::string_view name);

class CommandBodies {
public:
    // The registered rows in the list's order; an error naming each name
    // of the list registered never or twice, and each name outside it.
    static Result<CommandBodies> from(std::vector<registry::CommandRow> rows);
    static Result<CommandBodies> from(registry::CommandRegistry registry) { return from(registry.take_rows()); }

    const registry::CommandRow& row(std::size_t index) const { return rows_.at(index); }
    // Replaces a row's body with one that answers what it returns (tests).
    // Returns false for a name outside the list.
    bool plug(std::string_view name, std::function<BodyResult(const Args&)> body);

private:
    std::vector<registry::CommandRow> rows_;
};

// Takes one call over. False when the name is not in the list (the call is
// then dropped unanswered and the bridge answers it); true otherwise: an
// inline row has been answered when this returns (unless its body answers
// later), a spawned row will be answered by its task. Runs spawned rows
// on lib::run_time().
bool dispatch_command(const CommandBodies& bodies, platform::EventLoop& loop, const std::string& name,
                      IpcPayload payload, std::shared_ptr<Responder> responder);

// The handler the shell registers.
CommandHandler make_command_handler(std::shared_ptr<const CommandBodies> bodies, platform::EventLoop& loop);

}  // namespace corvid::lib
