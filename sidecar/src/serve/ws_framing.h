#pragma once

// The server side of the WebSocket framing used by the live feed after the
// upgrade: frames are built here so that many of them go out in one write,
// and client frames are read with the checks a server owes its peer
// (masking, sizes, fragmentation, control frames).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvid::sidecar::ws {

enum class Opcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

namespace close_code {
inline constexpr std::uint16_t normal = 1000;
inline constexpr std::uint16_t protocol_error = 1002;
inline constexpr std::uint16_t policy_error = 1008;
inline constexpr std::uint16_t too_big = 1009;
}  // namespace close_code

// Sec-WebSocket-Accept for a client's Sec-WebSocket-Key.
std::string accept_key(std::string_view client_key);

// Appends one unmasked, final frame.
void append_frame(std::string& out, Opcode op, std::string_view payload);

// Appends a close frame with `code` and `reason` (cut to fit a control frame).
void append_close(std::string& out, std::uint16_t code, std::string_view reason = {});

// What the client's bytes call for.
struct Event {
    enum class Kind {
        message,  // a whole text or binary message (its content in `payload` while kept)
        ping,     // answer with a pong carrying `payload`
        pong,
        close,  // the peer's close: `code` (0 when it gave none)
        error,  // bad framing: close with `code`; nothing more is read
    };
    Kind kind = Kind::message;
    std::string payload;     // a ping's or pong's payload, a kept message's content
    std::uint16_t code = 0;  // close and error
    std::string reason;      // close: the peer's reason; error: what was wrong
    std::uint64_t size = 0;  // message: its size in bytes
};

// Reads the frames a client sends, a piece at a time. Client frames must be
// masked; a message may come in fragments (with control frames between
// them) up to `message_limit` bytes in all.
class FrameReader {
public:
    explicit FrameReader(std::uint64_t message_limit) : message_limit_(message_limit) {}

    // Takes the next bytes from the client and returns the events they
    // complete, in order. After an error the rest is ignored.
    std::vector<Event> feed(std::string_view bytes);

    // From the next message on, keep the content of messages of at most
    // `up_to` bytes (a longer one is an error); 0: keep none again.
    void keep_messages(std::uint64_t up_to) { keep_up_to_ = up_to; }

private:
    Event fail(std::uint16_t code, std::string why);
    // Parses head_ once it holds a whole header; false while it needs more.
    bool parse_head(std::vector<Event>& out);
    void end_frame(std::vector<Event>& out);

    std::uint64_t message_limit_;
    bool failed_ = false;
    std::string head_;  // the header read so far
    bool in_payload_ = false;
    std::uint8_t opcode_ = 0;
    bool fin_ = false;
    std::uint64_t remaining_ = 0;  // payload bytes of this frame still to come
    std::array<std::uint8_t, 4> mask_{};
    std::uint64_t mask_pos_ = 0;
    std::string control_;      // a control frame's payload, unmasked
    bool in_message_ = false;  // a fragmented message has begun
    std::uint64_t message_size_ = 0;
    std::uint64_t keep_up_to_ = 0;
    std::string message_;  // the kept content so far
};

}  // namespace corvid::sidecar::ws
