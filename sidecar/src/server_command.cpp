/*
 * Builds a server's command from its argv, with the first element as the program, the remaining
 * elements as its arguments, and the environment stripped of protocol-prefixed variables.
 */
#include "server_command.h"

#include "common/sidecar_protocol.h"

namespace corvid::sidecar {

common::Command server_command(std::vector<std::string> argv) {
    common::Command c;
    // An empty argv leaves the program and args at their defaults, but the prefix drop below still
    // applies.
    if (!argv.empty()) {
        c.program = argv.front();
        c.args.assign(argv.begin() + 1, argv.end());
    }
    c.drop_env_prefixes = {std::string(sidecar_protocol::env_prefix)};
    return c;
}

}  // namespace corvid::sidecar
