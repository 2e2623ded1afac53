/*
 * Routes each named call to its registered command row. A fixed list of names, built once, gives
 * each command its position and says whether it runs inline on the event loop or as a spawned
 * task. CommandBodies puts the modules' rows in that same order, so one index reaches both the
 * list entry and the row. dispatch_command reads the typed arguments and runs the body through
 * run_call, which turns every failure into a rejection. Any CommandBodies used for dispatch must
 * outlive every call it posted or spawned, because those tasks keep a reference to the row.
 */
#include "lib/dispatch.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/run_time.h"

namespace corvid::lib {
namespace {

// Short aliases keep each entry of the list on one line: S rows run on the loop thread and A rows
// run on a worker.
constexpr Runs S = Runs::inline_on_loop;
constexpr Runs A = Runs::spawned;

// The order of entries is the order in which find_command tests names, and also the index order of
// the CommandBodies rows; a name added here also needs a registered row, or from fails.
std::vector<CommandName> make_table() {
    return {
        {"get_settings", S},
        {"set_settings", S},
        {"restart_app", S},
        {"aggregator_docker_status", A},
        {"aggregator_deploy", A},
        {"aggregator_down", A},
        {"aggregator_compose_running", A},
        {"aggregator_health", A},
        {"aggregator_lan_ips", A},
        {"get_sidecar_auth", S},
        {"replay_trace", A},
        {"export_trace", A},
        {"import_trace", A},
        {"delete_session", A},
        {"list_db_sessions", A},
        {"session_results", A},
        {"check_conformance", A},
        {"check_for_updates", A},
        {"download_and_install_update", A},
        {"start_http_proxy", S},
        {"stop_proxy", S},
        {"get_proxy_status", S},
        {"mcp_scan", A},
        {"mcp_discover", A},
        {"mcp_call_tool", A},
        {"test_pipeline", A},
        {"intercept_start", A},
        {"intercept_stop", A},
        {"get_recent_traces", A},
        {"get_sidecar_path", A},
        {"http_intercept_start", S},
        {"http_intercept_stop", S},
        {"list_http_intercepts", S},
        {"oauth_configure", A},
        {"oauth_get_status", A},
        {"oauth_clear", A},
        {"oauth_refresh", A},
        {"oauth_open_browser", S},
    };
}

// The call is answered on every path: argument errors and thrown exceptions both become
// rejections, so no failure escapes to the loop or the worker; a non-standard throw such as throw
// 42 gives "command <name> failed".
void run_call(const registry::CommandRow& row, const IpcPayload& payload, const Answer& answer) {
    try {
        auto args = registry::read_args(row, payload);
        if (!args) {
            answer.reject(args.error());
            return;
        }
        // The body answers by itself, either now or later through its own copy of the answer.
        row.body(*args, answer);
    } catch (const std::exception& e) {
        answer.reject(e.what());
    } catch (...) {
        answer.reject(fmt::format("command {} failed", row.name));
    }
}

}  // namespace

const std::vector<CommandName>& command_table() {
    // The function-local static is built once on first use with thread-safe initialisation, and
    // its string_views point at literals that live for the whole program.
    static const std::vector<CommandName> table = make_table();
    return table;
}

std::optional<std::size_t> find_command(std::string_view name) {
    const auto& table = command_table();
    // A linear scan with exact comparison, so a difference in case, extra whitespace or an
    // embedded NUL makes the name miss.
    for (std::size_t k = 0; k < table.size(); ++k)
        if (table[k].name == name) return k;
    return std::nullopt;
}

Result<CommandBodies> CommandBodies::from(std::vector<registry::CommandRow> rows) {
    const auto& table = command_table();
    // Each listed name has one slot, and a slot stays empty until its row arrives, which is how a
    // second row with the same name is caught.
    std::vector<std::optional<registry::CommandRow>> placed(table.size());
    std::vector<std::string> problems;
    for (auto& row : rows) {
        auto index = find_command(row.name);
        if (!index) {
            problems.push_back(fmt::format("{} is not a command of the list", row.name));
        } else if (placed[*index]) {
            problems.push_back(fmt::format("{} is registered twice", row.name));
        } else {
            placed[*index] = std::move(row);
        }
    }
    // Unknown and duplicate names are reported first, in input order; unregistered names follow in
    // list order.
    for (std::size_t k = 0; k < table.size(); ++k)
        if (!placed[k]) problems.push_back(fmt::format("{} is not registered", table[k].name));
    if (!problems.empty()) return make_error(fmt::format("command table: {}", fmt::join(problems, "; ")));
    CommandBodies bodies;
    // Every slot is filled here, because an empty one would already have been reported, so rows_
    // ends with exactly one row per listed name at its list index.
    for (auto& row : placed) bodies.rows_.push_back(std::move(*row));
    return bodies;
}

bool CommandBodies::plug(std::string_view name, std::function<BodyResult(const Args&)> body) {
    auto index = find_command(name);
    if (!index) return false;
    // Indexing without a check relies on rows_ holding a row for every listed name, which from
    // ensures; the wrapper passes the body's result straight to the answer.
    rows_[*index].body = [body = std::move(body)](const Args& args, Answer answer) { answer(body(args)); };
    return true;
}

bool dispatch_command(const CommandBodies& bodies, platform::EventLoop& loop, const std::string& name,
                      IpcPayload payload, std::shared_ptr<Responder> responder) {
    auto index = find_command(name);
    if (!index) return false;
    const registry::CommandRow& row = bodies.row(*index);
    // The answer is built once and copied into whichever path runs the row.
    Answer answer(std::move(responder), row.name);

    // The list entry decides the thread, so a call for an inline row may still be deferred when it
    // arrives from outside the loop.
    if (command_table()[*index].runs == Runs::inline_on_loop) {
        if (loop.is_loop_thread()) {
            run_call(row, payload, answer);
        } else {
            // Called from elsewhere: the row still runs on the loop thread.
            loop.post([&row, payload = std::move(payload), answer] { run_call(row, payload, answer); });
        }
        return true;
    }

    // Control returns at once, and the task answers when the body finishes, in no fixed order with
    // respect to other calls.
    spawn_task([&row, payload = std::move(payload), answer] { run_call(row, payload, answer); });
    return true;
}

CommandHandler make_command_handler(std::shared_ptr<const CommandBodies> bodies, platform::EventLoop& loop) {
    return [bodies = std::move(bodies), &loop](const std::string& name, IpcPayload payload,
                                               std::shared_ptr<Responder> responder) {
        // The captured shared pointer keeps the bodies alive for as long as the handler exists.
        return dispatch_command(*bodies, loop, name, std::move(payload), std::move(responder));
    };
}

}  // namespace corvid::lib
