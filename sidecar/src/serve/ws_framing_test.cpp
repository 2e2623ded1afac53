/*
 * Checks the WebSocket framing helpers against frames built by hand. client_frame and client_head
 * build a client's wire bytes, close_payload builds a close body, and describe turns a reader's
 * events into one string so a whole sequence compares at once. Each read case goes to one
 * FrameReader whole and to a second one a byte at a time, and both must give the same events; this
 * shows that header and payload state survive any split of the input. The writer cases check each
 * length form of a frame's head, the cut of a close frame to 125 bytes, and accept_key.
 */
#include "serve/ws_framing.h"

#include <gtest/gtest.h>

namespace corvid::sidecar::ws {
namespace {

// A frame as a client sends it: masked unless told otherwise.
std::string client_frame(std::uint8_t opcode, std::string_view payload, bool fin = true, bool masked = true,
                         std::uint8_t rsv = 0) {
    std::string out;
    // The first byte packs FIN (0x80), the reserved bits given in `rsv` and the opcode; one case
    // passes rsv 0x40 to set a reserved bit that the reader must refuse.
    out += static_cast<char>((fin ? 0x80 : 0) | rsv | opcode);
    const std::uint64_t n = payload.size();
    const char mask_bit = masked ? static_cast<char>(0x80) : 0;
    // Lengths take the three forms of a head: up to 125 fits in the second byte, 126 marks a
    // 16-bit big-endian length after it, and 127 marks a 64-bit one. For example, 300 masked gives
    // 0xfe (0x80|126), then 0x01 0x2c.
    if (n < 126) {
        out += static_cast<char>(mask_bit | static_cast<char>(n));
    } else if (n <= 0xffff) {
        out += static_cast<char>(mask_bit | 126);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xff);
    } else {
        out += static_cast<char>(mask_bit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
    }
    const std::uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    // When masked, the four key bytes follow the length, and payload byte i is XORed with key byte
    // i & 3 (i mod 4), which the reader must undo.
    if (masked) out.append(reinterpret_cast<const char*>(mask), 4);
    for (size_t i = 0; i < payload.size(); ++i)
        out += masked ? static_cast<char>(payload[i] ^ mask[i & 3]) : payload[i];
    return out;
}

// Only the head of a frame announcing `n` bytes, masked.
std::string client_head(std::uint8_t opcode, std::uint64_t n) {
    std::string out;
    out += static_cast<char>(0x80 | opcode);
    out += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
    out.append("\x01\x02\x03\x04", 4);
    return out;
}

std::string close_payload(std::uint16_t code, std::string_view reason) {
    // A close body is the code as two big-endian bytes followed by the reason text; 1001 gives
    // 0x03 0xe9.
    std::string p{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    return p.append(reason);
}

// Events as text, to compare whole sequences.
std::string describe(const std::vector<Event>& events) {
    std::string out;
    for (const auto& e : events) {
        if (!out.empty()) out += ' ';
        switch (e.kind) {
            // Only a message's size is shown, so kept and skipped content describe the same way.
            case Event::Kind::message: out += "message:" + std::to_string(e.size); break;
            case Event::Kind::ping: out += "ping:" + e.payload; break;
            case Event::Kind::pong: out += "pong:" + e.payload; break;
            case Event::Kind::close: out += "close:" + std::to_string(e.code) + ":" + e.reason; break;
            case Event::Kind::error: out += "error:" + std::to_string(e.code); break;
        }
    }
    return out;
}

struct ReadCase {
    const char* name;
    std::string bytes;
    const char* events;
};

TEST(FrameReader, ReadsClientFramesWholeOrAByteAtATime) {
    const std::string big(70000, 'b');
    // The close case shows that reading stops after the peer's close, because the "late" frame
    // adds nothing. A one-byte close body is an error, since a code needs two bytes.
    const std::vector<ReadCase> cases = {
        {"text", client_frame(1, "hello"), "message:5"},
        {"16- and 64-bit lengths", client_frame(1, std::string(300, 't')) + client_frame(2, big),
         "message:300 message:70000"},
        {"empty message", client_frame(1, ""), "message:0"},
        {"fragments with a ping between",
         client_frame(1, "ab", false) + client_frame(9, "hi") + client_frame(0, "cd", false) + client_frame(0, "e"),
         "ping:hi message:5"},
        {"pong ignored but read", client_frame(10, "p") + client_frame(1, "x"), "pong:p message:1"},
        {"close with code and reason, then nothing",
         client_frame(8, close_payload(1001, "bye")) + client_frame(1, "late"), "close:1001:bye"},
        {"close without code", client_frame(8, ""), "close:0:"},
        {"close of one byte", client_frame(8, "x"), "error:1002"},
        {"unmasked", client_frame(1, "hello", true, false), "error:1002"},
        {"reserved bits", client_frame(1, "hello", true, true, 0x40), "error:1002"},
        {"unknown data opcode", client_frame(3, "x"), "error:1002"},
        {"unknown control opcode", client_frame(11, "x"), "error:1002"},
        {"continuation outside a message", client_frame(0, "x"), "error:1002"},
        {"new message inside a fragmented one", client_frame(1, "a", false) + client_frame(1, "b"), "error:1002"},
        {"fragmented control frame", client_frame(9, "a", false), "error:1002"},
        {"control frame over 125 bytes", client_frame(9, std::string(126, 'x')), "error:1002"},
        {"message over the limit in one frame", client_head(1, 200000), "error:1009"},
        {"message over the limit across fragments",
         client_frame(1, std::string(60000, 'a'), false) + client_frame(0, std::string(60000, 'a')), "error:1009"},
        {"nothing read after an error", client_frame(1, "x", true, false) + client_frame(9, "p"), "error:1002"},
    };
    // Whole and byte by byte, every head field and payload boundary falls across a feed call at
    // least once, and both runs must describe the same events.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With a limit of 100000, the 70000-byte frame fits, while 60000 + 60000 in fragments and
        // the announced 200000 both go over it and give 1009.
        FrameReader whole(100000);
        EXPECT_EQ(describe(whole.feed(c.bytes)), c.events);
        FrameReader bytewise(100000);
        std::vector<Event> events;
        for (char ch : c.bytes) {
            for (auto& e : bytewise.feed(std::string_view(&ch, 1))) events.push_back(std::move(e));
        }
        EXPECT_EQ(describe(events), c.events);
    }
}

TEST(ServerFrames, HeadersForEachLengthAndTheAcceptKey) {
    struct Case {
        size_t size;
        std::string head;
    };
    // 0x81 is FIN plus text. 125 still fits the second byte, 126 switches to the 16-bit form,
    // 65535 is that form's last value, and 65536 needs the 64-bit form. Server frames carry no
    // mask bit and no key.
    const std::vector<Case> cases = {
        {0, std::string("\x81\x00", 2)},
        {125, "\x81\x7d"},
        {126, std::string("\x81\x7e\x00\x7e", 4)},
        {65535, "\x81\x7e\xff\xff"},
        {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
    };
    for (const auto& c : cases) {
        // Starting from "before" checks that append_frame adds to `out` and leaves what is already
        // there.
        std::string out = "before";
        const std::string payload(c.size, 'p');
        append_frame(out, Opcode::text, payload);
        EXPECT_EQ(out, "before" + c.head + payload) << c.size;
    }
    std::string close;
    // A 200-byte reason is cut so that the payload is 125 bytes: 2 code bytes plus 123 of reason.
    // 0x88 is FIN plus close, 0x7d is 125, and 0x03 0xf0 is 1008, policy_error.
    append_close(close, close_code::policy_error, std::string(200, 'r'));
    ASSERT_EQ(close.size(), 2u + 125u);
    EXPECT_EQ(close.substr(0, 4), std::string("\x88\x7d\x03\xf0", 4));

    // The example handshake of the protocol's definition.
    EXPECT_EQ(accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(FrameReader, KeptMessagesComeWholeAndUnmaskedWithinTheirLimit) {
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> messages;  // the kept contents, in order
        bool fails;
    };
    const std::string hello = R"({"type":"hello"})";
    const Case cases[] = {
        {"one frame", client_frame(1, hello), {hello}, false},
        {"fragments with a ping between",
         client_frame(1, hello.substr(0, 5), false) + client_frame(9, "p") + client_frame(0, hello.substr(5)),
         {hello},
         false},
        {"two messages", client_frame(1, "a") + client_frame(2, "bc"), {"a", "bc"}, false},
        {"at the limit", client_frame(1, std::string(16, 'x')), {std::string(16, 'x')}, false},
        {"past the limit", client_frame(1, std::string(17, 'x')), {}, true},
        {"past it in fragments",
         client_frame(1, std::string(10, 'x'), false) + client_frame(0, std::string(7, 'x')),
         {},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The message limit is 1 MiB, so only the keep limit of 16 is in play: 16 bytes are kept,
        // while 17 is an error, even when it comes as 10 + 7 in fragments.
        FrameReader reader(1u << 20);
        reader.keep_messages(16);
        std::vector<std::string> got;
        bool failed = false;
        // Byte by byte: a message split anywhere comes out the same.
        for (char b : c.bytes) {
            for (auto& e : reader.feed(std::string_view(&b, 1))) {
                if (e.kind == Event::Kind::message) got.push_back(e.payload);
                if (e.kind == Event::Kind::error) failed = true;
            }
        }
        EXPECT_EQ(got, c.messages);
        EXPECT_EQ(failed, c.fails);
    }
    // Not kept again: the content is skipped, the size still told.
    FrameReader reader(1u << 20);
    reader.keep_messages(16);
    reader.keep_messages(0);
    auto events = reader.feed(client_frame(1, std::string(100, 'y')));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, "");
    EXPECT_EQ(events[0].size, 100u);
}

}  // namespace
}  // namespace corvid::sidecar::ws
