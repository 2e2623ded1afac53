#include "server_command.h"

namespace corvid::sidecar {

platform::Command server_command(std::vector<std::string> argv) {
    platform::Command c;
    if (!argv.empty()) {
        c.program = argv.front();
        c.args.assign(argv.begin() + 1, argv.end());
    }
    c.drop_env_prefixes = {"CRVD_"};
    return c;
}

}  // namespace corvid::sidecar
