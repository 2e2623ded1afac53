// stdio --cmd CMDLINE (--ws-inject P | --ws-port P) …: the stdio relay.
#include "capture/stdio_relay.h"
#include "common/diagnostics.h"
#include "verbs/verb_support.h"
#include "verbs/verbs.h"

namespace corvid::sidecar {

int stdio_verb(const Args& args) {
    std::vector<FlagSpec> known = reporting_flags();
    known.push_back({"cmd"});
    auto flags = parse_flags(args, known);
    if (!flags) {
        platform::log_line("stdio: " + flags.error());
        return 2;
    }
    auto cmd = flags->get("cmd");
    if (!cmd) {
        platform::log_line("stdio: --cmd is required");
        return 2;
    }
    // The page's Stdio proxy tab writes --ws-port for the same thing.
    auto inject = flags->get("ws-inject");
    if (!inject) inject = flags->get("ws-port");
    auto reporting = reporting_options("stdio", *flags, inject);
    if (!reporting) return 2;
    StdioOptions options;
    options.command_line = *cmd;
    options.tags.server_name = flags->get("server-name").value_or("");
    options.tags.client = flags->get("client").value_or("");
    options.reporting = *reporting;
    return run_stdio(std::move(options));
}

}  // namespace corvid::sidecar
