// stdio --cmd CMDLINE (--ws-inject P | --ws-port P) …: the stdio relay.
#include "capture/stdio_relay.h"
#include "common/diagnostics.h"
#include "common/serve_locator.h"
#include "verbs/verb_support.h"
#include "verbs/verbs.h"

namespace corvid::sidecar {

namespace {
constexpr const char* stdio_usage =
    "usage: corvid-sidecar stdio --cmd CMDLINE (--ws-inject P | --ws-port P) [--server-name=N] [--client=C] "
    "[--db PATH] [--relay-url U [--relay-api-key K]]";
}  // namespace

int stdio_verb(const Args& args) {
    std::vector<FlagSpec> known = reporting_flags();
    known.push_back({"cmd"});
    auto flags = parse_flags(args, known);
    if (!flags) {
        common::log_line("stdio: " + flags.error());
        return 2;
    }
    auto cmd = flags->get("cmd");
    if (!cmd) {
        common::log_line("stdio: --cmd is required");
        common::log_line(stdio_usage);
        return 2;
    }
    // The page's Stdio proxy tab writes --ws-port for the same thing.
    auto inject = flags->get("ws-inject");
    if (!inject) inject = flags->get("ws-port");
    // A relay that records nowhere would pass traffic on and lose it all:
    // it does not start the server.
    if (!inject && !flags->get("db") && !flags->get("relay-url")) {
        common::log_line("stdio: say where records go: --ws-inject (or --ws-port), --db or --relay-url");
        common::log_line(stdio_usage);
        return 2;
    }
    auto reporting = reporting_options("stdio", *flags, inject);
    if (!reporting) return 2;
    StdioOptions options;
    options.command_line = *cmd;
    options.tags.server_name = flags->get("server-name").value_or("");
    options.tags.client = flags->get("client").value_or("");
    options.reporting = *reporting;
    // Records follow this user's serve when it moves (the user saves
    // another port) or restarts elsewhere; --ws-inject is where they go
    // first.
    if (auto file = common::serve_port_file()) options.reporting.serve_locator = *file;
    return run_stdio(std::move(options));
}

}  // namespace corvid::sidecar
