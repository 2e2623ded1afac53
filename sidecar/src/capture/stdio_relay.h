#pragma once

#include <string>

#include "capture/record.h"
#include "sinks/fanout.h"

namespace corvid::sidecar {

struct StdioOptions {
    std::string command_line;  // --cmd, split with shell word rules
    CaptureTags tags;          // session_id is filled in by the relay
    FanoutOptions reporting;
};

// Runs the server and relays our standard input to its standard input and
// its standard output to ours, byte for byte, recording the JSON-RPC lines
// on the way. Ends the process with the server's exit code (128 + the
// signal when a signal ended it); returns only a failure to start.
int run_stdio(StdioOptions options);

}  // namespace corvid::sidecar
