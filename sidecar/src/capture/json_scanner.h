#pragma once

// Finds the members of each JSON-RPC message in a text without building a
// document: where each member's value stands in the text, and how it is
// written. The records of a message are made from these (capture/record.h).

#include <cstddef>
#include <string_view>
#include <vector>

namespace corvid::sidecar::records {

// One member value of a message, as it stands in the message's text.
struct Span {
    const char* begin = nullptr;
    const char* end = nullptr;
    bool spaced = false;   // whitespace between its tokens
    bool escaped = false;  // a string with a backslash escape
    bool found() const { return begin != nullptr; }
    char first() const { return *begin; }
    std::string_view view() const { return {begin, static_cast<std::size_t>(end - begin)}; }
};

// The members of one message that a record is made of, and the message's
// own text (the object, from its brace to its brace).
struct Message {
    Span method, id, params, result, error;
    Span self;
};

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The messages of a text, in order: one for an object, one per object of an
// array. False when the text is not JSON: the reader is strict (RFC 8259,
// UTF-8 checked, surrogate escapes paired) and accepts exactly what
// nlohmann's parser accepts.
bool scan_messages(std::string_view text, std::vector<Message>& out);

// The same for the first bytes of a text, which may stop anywhere: the
// message they stop in counts up to there (its `self` ends with the text),
// and so does a payload member (params, result, error) cut short; an id or
// method cut short is left out. False when the bytes cannot begin JSON
// (they must end on a whole UTF-8 character).
bool scan_message_head(std::string_view text, std::vector<Message>& out);

// How a message counts: a request (or notification) has a text method; a
// response has a result or an error; anything else is no message.
enum class Kind { none, request, response };

inline Kind kind_of(const Message& m) {
    if (m.method.found() && m.method.first() == '"') return Kind::request;
    if (m.result.found() || m.error.found()) return Kind::response;
    return Kind::none;
}

}  // namespace corvid::sidecar::records
