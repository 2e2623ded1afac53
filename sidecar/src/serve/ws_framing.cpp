/*
 * Builds and parses WebSocket frames without touching a stream. accept_key answers the opening
 * handshake, and append_frame and append_close encode server frames, which are final and unmasked.
 * FrameReader turns client bytes into events. feed accepts bytes split in any way: it gathers a
 * header one byte at a time until parse_head can read it, then collects the payload until
 * end_frame emits a message, ping, pong or close event. Once an error or a close has been emitted,
 * failed_ is set, so later feed calls consume nothing and return no events.
 */
#include "serve/ws_framing.h"

#include <openssl/evp.h>

#include "common/base64.h"

namespace corvid::sidecar::ws {

namespace {

Event make_event(Event::Kind kind, std::string payload) {
    Event e;
    e.kind = kind;
    e.payload = std::move(payload);
    return e;
}

}  // namespace

// The handshake's accept value is the client's key followed by the fixed GUID, hashed with SHA-1
// and encoded in base64.
std::string accept_key(std::string_view client_key) {
    static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string text(client_key);
    text += guid;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
    return common::base64_encode(std::span<const std::uint8_t>(digest, len));
}

void append_frame(std::string& out, Opcode op, std::string_view payload) {
    const std::uint64_t n = payload.size();
    // Setting 0x80 sets FIN, so every frame built here is final, and none carries a mask bit.
    out += static_cast<char>(0x80 | static_cast<std::uint8_t>(op));
    // For example, a 300-byte payload gets 126 followed by 0x01 0x2C, and a 70000-byte payload
    // gets 127 followed by eight big-endian length bytes.
    if (n < 126) {
        out += static_cast<char>(n);
    } else if (n <= 0xffff) {
        out += static_cast<char>(126);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xff);
    } else {
        out += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
    }
    out.append(payload);
}

void append_close(std::string& out, std::uint16_t code, std::string_view reason) {
    std::string payload;
    // The two code bytes plus at most 123 reason bytes keep the close frame within that bound.
    payload += static_cast<char>(code >> 8);
    payload += static_cast<char>(code & 0xff);
    // A control frame carries at most 125 bytes.
    payload.append(reason.substr(0, 123));
    append_frame(out, Opcode::close, payload);
}

Event FrameReader::fail(std::uint16_t code, std::string why) {
    failed_ = true;
    Event e = make_event(Event::Kind::error, {});
    e.code = code;
    e.reason = std::move(why);
    return e;
}

bool FrameReader::parse_head(std::vector<Event>& out) {
    if (head_.size() < 2) return false;
    const auto b0 = static_cast<std::uint8_t>(head_[0]);
    const auto b1 = static_cast<std::uint8_t>(head_[1]);
    // 0x70 covers the three reserved bits, and any of them set fails the frame.
    if (b0 & 0x70) {
        out.push_back(fail(close_code::protocol_error, "reserved bits set"));
        return false;
    }
    if (!(b1 & 0x80)) {
        out.push_back(fail(close_code::protocol_error, "client frame not masked"));
        return false;
    }
    const std::uint8_t len7 = b1 & 0x7f;
    // need counts the 2 fixed bytes, the 2 or 8 extended-length bytes and the 4-byte mask key; for
    // example, len7 126 needs 8 bytes. Returning false with no event means more bytes must arrive
    // first.
    const size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + 4;
    if (head_.size() < need) return false;
    std::uint64_t len = len7;
    if (len7 == 126) {
        len = (std::uint64_t{static_cast<std::uint8_t>(head_[2])} << 8) | static_cast<std::uint8_t>(head_[3]);
    } else if (len7 == 127) {
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<std::uint8_t>(head_[2 + i]);
        // A 64-bit length must have its top bit clear.
        if (len >> 63) {
            out.push_back(fail(close_code::protocol_error, "bad frame length"));
            return false;
        }
    }
    for (int i = 0; i < 4; ++i) mask_[i] = static_cast<std::uint8_t>(head_[need - 4 + i]);
    head_.clear();
    opcode_ = b0 & 0x0f;
    fin_ = (b0 & 0x80) != 0;
    const bool control = opcode_ >= 8;
    if (control) {
        if (opcode_ > 10) {
            out.push_back(fail(close_code::protocol_error, "unknown opcode"));
            return false;
        }
        if (!fin_ || len > 125) {
            out.push_back(fail(close_code::protocol_error, "control frame fragmented or too long"));
            return false;
        }
    } else {
        if (opcode_ > 2) {
            out.push_back(fail(close_code::protocol_error, "unknown opcode"));
            return false;
        }
        if (opcode_ == 0 && !in_message_) {
            out.push_back(fail(close_code::protocol_error, "continuation frame outside a message"));
            return false;
        }
        if (opcode_ != 0 && in_message_) {
            out.push_back(fail(close_code::protocol_error, "new message inside a fragmented one"));
            return false;
        }
        if (opcode_ != 0) {
            message_size_ = 0;
            message_.clear();
        }
        // Written as subtractions so nothing overflows: message_size_ only grows after passing
        // this check, so it never exceeds either limit. For example, with a limit of 1000 and 600
        // bytes in earlier fragments, a 500-byte frame fails.
        if (len > message_limit_ - message_size_ || (keep_up_to_ > 0 && len > keep_up_to_ - message_size_)) {
            out.push_back(fail(close_code::too_big, "message too big"));
            return false;
        }
        message_size_ += len;
        // A fragment without FIN keeps in_message_ set, so only continuation frames are accepted
        // until the final one.
        in_message_ = !fin_;
    }
    remaining_ = len;
    mask_pos_ = 0;
    control_.clear();
    in_payload_ = true;
    return true;
}

void FrameReader::end_frame(std::vector<Event>& out) {
    in_payload_ = false;
    if (opcode_ < 8) {
        if (fin_) {
            // e.size carries the counted size even when keep_up_to_ is 0 and the content was
            // skipped, leaving the payload empty. message_ is cleared after the move because a
            // moved-from string's content is unspecified.
            Event e = make_event(Event::Kind::message, std::move(message_));
            message_.clear();
            e.size = message_size_;
            out.push_back(std::move(e));
        }
        return;
    }
    if (opcode_ == static_cast<std::uint8_t>(Opcode::ping)) {
        out.push_back(make_event(Event::Kind::ping, std::move(control_)));
    } else if (opcode_ == static_cast<std::uint8_t>(Opcode::pong)) {
        out.push_back(make_event(Event::Kind::pong, std::move(control_)));
    } else if (opcode_ == static_cast<std::uint8_t>(Opcode::close)) {
        // A single byte cannot hold a code, while an empty close payload is accepted as a close
        // without a code.
        if (control_.size() == 1) {
            out.push_back(fail(close_code::protocol_error, "bad close frame"));
            return;
        }
        Event e = make_event(Event::Kind::close, {});
        if (control_.size() >= 2) {
            e.code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(control_[0]) << 8) |
                                                static_cast<std::uint8_t>(control_[1]));
            e.reason = control_.substr(2);
        }
        out.push_back(std::move(e));
        // Nothing may follow a close.
        failed_ = true;
    }
    control_.clear();
}

std::vector<Event> FrameReader::feed(std::string_view bytes) {
    std::vector<Event> out;
    while (!failed_) {
        if (!in_payload_) {
            if (bytes.empty()) break;
            // Take header bytes one at a time until the header is whole.
            head_ += bytes.front();
            bytes.remove_prefix(1);
            // A false result without failed_ means the header needs more bytes; with failed_ set,
            // the loop ends.
            if (!parse_head(out)) continue;
        }
        if (remaining_ > 0) {
            if (bytes.empty()) break;
            const size_t n = static_cast<size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
            // Control payloads, at most 125 bytes, are always kept; data payloads are kept only
            // when keep_up_to_ is set.
            std::string* into = opcode_ >= 8 ? &control_ : keep_up_to_ > 0 ? &message_ : nullptr;
            if (into) {
                for (size_t i = 0; i < n; ++i)
                    *into += static_cast<char>(static_cast<std::uint8_t>(bytes[i]) ^ mask_[mask_pos_++ & 3]);
            }
            // Otherwise a data frame's content is not used: it is only skipped.
            remaining_ -= n;
            bytes.remove_prefix(n);
            // The frame's payload is not whole yet, so the rest waits for the next feed.
            if (remaining_ > 0) break;
        }
        // Reached once remaining_ is 0, which includes a zero-length frame right after its header.
        end_frame(out);
    }
    return out;
}

}  // namespace corvid::sidecar::ws
