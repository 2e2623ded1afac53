#pragma once

#include <optional>
#include <string>
#include <utility>

#include "client/transport.h"
#include "common/process.h"

namespace corvid::sidecar::mcp {

// A server run as our child, spoken to over its standard input and output
// (one message a line, up to max_answer_bytes: the child's command must be
// spawned with stdio_command's bound).
// The command with the line bound a stdio transport reads it with.
common::Command stdio_command(common::Command command);

class StdioTransport final : public Transport {
public:
    StdioTransport(common::Spawned spawned, OnText on_text) : s_(std::move(spawned)), on_text_(std::move(on_text)) {}
    ~StdioTransport() override { close(); }

    std::optional<std::string> send(const std::string& text, Clock::time_point, const OnMessage&) override;
    std::optional<std::string> pump(Clock::time_point deadline, const OnMessage& on) override;
    void close() override;
    const char* name() const override { return "stdio"; }

private:
    common::Spawned s_;
    OnText on_text_;
};

}  // namespace corvid::sidecar::mcp
