/*
 * Speaks to a child server over its stdin and stdout, one JSON-RPC message per line. Each message
 * sent and each non-blank line read goes to on_text_ with its direction, and each line read goes
 * to deliver. pump waits until a delivered message satisfies `on`, the deadline passes, or the
 * child fails or ends.
 */
#include "client/stdio_transport.h"

#include <fmt/format.h>

#include "capture/record.h"

namespace corvid::sidecar::mcp {

using namespace std::chrono_literals;

common::Command stdio_command(common::Command command) {
    // pump relies on this bound: a longer stdout line arrives flagged too_long and is refused, not
    // delivered.
    command.max_stdout_line_bytes = max_answer_bytes;
    command.refuse_long_lines = true;
    return command;
}

std::optional<std::string> StdioTransport::send(const std::string& text, Clock::time_point, const OnMessage&) {
    on_text_(text, client_to_server);
    if (auto r = s_.child->write_stdin(text + "\n"); !r) return "cannot write to the server: " + r.error();
    return std::nullopt;
}

std::optional<std::string> StdioTransport::pump(Clock::time_point deadline, const OnMessage& on) {
    for (;;) {
        // The wait left is recomputed on every pass, so events that are not answers cannot extend
        // the deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms) return std::string("timeout");
        bool timed_out = false;
        auto event = s_.events->recv_for(left, &timed_out);
        if (!event) return timed_out ? std::string("timeout") : std::string("the server's output ended");
        switch (event->kind) {
            case common::ProcessEvent::Kind::Stdout: {
                // The server goes on writing it, but no answer comes of it.
                if (event->too_long) return answer_too_large_text();
                // Lines holding only spaces, tabs or carriage returns are neither reported nor
                // parsed.
                if (event->text.find_first_not_of(" \t\r") == std::string::npos) break;
                on_text_(event->text, server_to_client);
                if (deliver(event->text, on)) return std::nullopt;
                break;
            }
            case common::ProcessEvent::Kind::Stderr: break;
            case common::ProcessEvent::Kind::Error: return "reading the server failed: " + event->text;
            case common::ProcessEvent::Kind::Terminated:
                if (event->signal) return fmt::format("the server ended (signal {}) before answering", *event->signal);
                // -1 when the child ended with neither a signal nor an exit code.
                return fmt::format("the server exited (code {}) before answering", event->code.value_or(-1));
        }
    }
}

void StdioTransport::close() {
    // The child is reset after the kill, so calling close again, as the destructor does, has
    // nothing to do.
    if (s_.child) {
        s_.child->kill_tree();
        s_.child.reset();
    }
}

}  // namespace corvid::sidecar::mcp
