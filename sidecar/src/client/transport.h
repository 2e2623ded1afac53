#pragma once

// What our MCP client (client/mcp_client.h) says to a server through: one
// transport a way of reaching it, each in a file of its own.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvid::sidecar::mcp {

using Clock = std::chrono::steady_clock;

// The largest answer taken from a server: an HTTP answer's body, a line of
// a stdio server's output.
inline constexpr std::size_t max_answer_bytes = std::size_t{64} << 20;

// "answer larger than {} bytes"
std::string answer_too_large_text();

// Called with each message the server sends; true once the awaited one came.
using OnMessage = std::function<bool(const nlohmann::json&)>;
// Called with the text of each message either way.
using OnText = std::function<void(std::string_view text, const char* direction)>;

class Transport {
public:
    virtual ~Transport() = default;
    // Sends one message; an HTTP answer's messages go to `on` at once.
    virtual std::optional<std::string> send(const std::string& text, Clock::time_point deadline,
                                            const OnMessage& on) = 0;
    // Reads messages until `on` says the awaited one came.
    virtual std::optional<std::string> pump(Clock::time_point deadline, const OnMessage& on) = 0;
    virtual void set_protocol_version(const std::string&) {}
    virtual void close() = 0;
    virtual const char* name() const = 0;
};

// Hands each JSON-RPC message of `text` (one, or a batch) to `on`; text that
// is not JSON is skipped with a line on stderr. A message nested too deep to
// be walked is not handed on: in its place goes an error answer to the same
// id, so the request it answers fails with the reason. True once `on` said
// the awaited message came.
bool deliver(std::string_view text, const OnMessage& on);

}  // namespace corvid::sidecar::mcp
