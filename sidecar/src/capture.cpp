/*
 * Turns captured JSON-RPC text into capture records. A scanner reads the text once, checks that it
 * is strict JSON, and notes where each message's method, id, params, result and error values sit
 * as spans into that text, without building a tree. kind_of sorts each message into request,
 * response or neither. records_from_message builds nlohmann json objects from those spans.
 * RecordEncoder::encode writes the same record straight to text with its keys in the sorted order
 * a dumped json object uses, reusing tag strings encoded once at construction. new_session_id
 * makes a random version-4 UUID string.
 */
#include "capture.h"

#include <fmt/format.h>

#include <array>
#include <random>

namespace corvid::sidecar {

namespace {

using json = nlohmann::json;

// One member value of a message, as it stands in the message's text.
struct Span {
    // A null begin means the member was absent, which is what found() tests; otherwise begin and
    // end bound the value's text inside the scanned buffer, with end one past its last character.
    const char* begin = nullptr;
    const char* end = nullptr;
    bool spaced = false;   // whitespace between its tokens
    bool escaped = false;  // a string with a backslash escape
    bool found() const { return begin != nullptr; }
    // Only valid when found(); callers use the first character to tell a string ('"') or null
    // ('n') from other values.
    char first() const { return *begin; }
    std::string_view view() const { return {begin, static_cast<std::size_t>(end - begin)}; }
};

// The members of one message that a record is made of.
struct Message {
    // Each member left unfound when the message does not have it.
    Span method, id, params, result, error;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns -1 for a non-hex character, which hex4 treats as failure.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A strict reader of JSON text (RFC 8259, UTF-8 checked, surrogate escapes
// paired) that finds the members of each JSON-RPC message without building
// anything. It accepts exactly what nlohmann's parser accepts.
class Scanner {
public:
    // Keeps raw pointers into text, so the text must outlive the scanner and every Span it hands
    // out.
    explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {
        if (end_ - p_ >= 3 && static_cast<unsigned char>(p_[0]) == 0xEF && static_cast<unsigned char>(p_[1]) == 0xBB &&
            static_cast<unsigned char>(p_[2]) == 0xBF)
            p_ += 3;  // a byte-order mark, as nlohmann's parser skips it
    }

    // The messages of the text, in order: one for an object, one per object
    // of an array. False when the text is not JSON.
    bool messages(std::vector<Message>& out) {
        skip_space();
        if (p_ == end_) return false;
        if (*p_ == '{') {
            Message m;
            if (!object(m)) return false;
            out.push_back(m);
        } else if (*p_ == '[') {
            ++p_;
            skip_space();
            if (p_ < end_ && *p_ == ']') {
                ++p_;
            } else {
                for (;;) {
                    skip_space();
                    if (p_ < end_ && *p_ == '{') {
                        Message m;
                        if (!object(m)) return false;
                        out.push_back(m);
                    } else {
                        Span ignored;
                        if (!value(ignored)) return false;
                    }
                    skip_space();
                    // After each element only ',' or ']' may follow, so "[{}, 1]" yields one empty
                    // Message and "[{} 1]" is rejected.
                    if (p_ == end_) return false;
                    char c = *p_++;
                    if (c == ']') break;
                    if (c != ',') return false;
                }
            }
        } else {
            // A scalar at the top is checked but yields no message, so the result is true with out
            // unchanged.
            Span ignored;
            if (!value(ignored)) return false;
        }
        skip_space();
        // Trailing non-space text rejects the whole input; on false, out may already hold messages
        // from earlier array elements, which both callers discard.
        return p_ == end_;
    }

private:
    void skip_space() {
        while (p_ < end_ && is_space(*p_)) ++p_;
    }
    // Whitespace inside a value marks it as spaced.
    void skip_inner_space() {
        // Only ever sets spaced_; value() clears it when a new value starts.
        const char* start = p_;
        skip_space();
        if (p_ != start) spaced_ = true;
    }

    // An object at the top of a message, its members noted; a member given
    // twice counts as its last, as in a parsed document.
    bool object(Message& m) {
        // The caller has already seen '{'.
        ++p_;  // '{'
        skip_space();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            skip_space();
            Span key;
            if (p_ == end_ || *p_ != '"' || !string(key)) return false;
            skip_space();
            if (p_ == end_ || *p_++ != ':') return false;
            skip_space();
            Span v;
            if (!value(v)) return false;
            // Members other than the five noted are still checked as JSON, but their spans are
            // dropped.
            if (Span* slot = member(m, key)) *slot = v;
            skip_space();
            if (p_ == end_) return false;
            char c = *p_++;
            if (c == '}') return true;
            if (c != ',') return false;
        }
    }

    static Span* member(Message& m, const Span& key) {
        // The key span includes its quotes, so one character is cut from each end; a key written
        // with escapes is decoded first so it compares by its text.
        std::string_view name(key.begin + 1, static_cast<std::size_t>(key.end - key.begin - 2));
        std::string decoded;
        if (key.escaped) {
            decoded = json::parse(key.view()).get<std::string>();
            name = decoded;
        }
        if (name == "method") return &m.method;
        if (name == "id") return &m.id;
        if (name == "params") return &m.params;
        if (name == "result") return &m.result;
        if (name == "error") return &m.error;
        return nullptr;
    }

    // One value, whatever it holds, without recursion.
    bool value(Span& span) {
        // Reads nested values with an explicit stack instead of recursion: nesting_ holds the open
        // '{' and '[' characters, innermost last.
        span.begin = p_;
        spaced_ = false;
        bool escaped = false;
        nesting_.clear();
        for (;;) {
            // A value is expected here.
            skip_inner_space();
            if (p_ == end_) return false;
            char c = *p_;
            if (c == '{' || c == '[') {
                ++p_;
                skip_inner_space();
                // An empty container closes at once and is treated as a finished value.
                if (p_ < end_ && *p_ == (c == '{' ? '}' : ']')) {
                    ++p_;
                } else {
                    nesting_.push_back(c);
                    // Inside an object the first key and its colon must be read before the
                    // member's value.
                    if (c == '{' && !key_and_colon()) return false;
                    continue;
                }
            } else if (c == '"') {
                Span s;
                if (!string(s)) return false;
                // Notes whether any string in the value had an escape; string_value uses this to
                // decide whether it must decode.
                escaped = escaped || s.escaped;
            } else if (c == 't') {
                if (!word("true")) return false;
            } else if (c == 'f') {
                if (!word("false")) return false;
            } else if (c == 'n') {
                if (!word("null")) return false;
            } else if (!number()) {
                return false;
            }
            // A value ended: close what it ends, or go on to the next.
            for (;;) {
                if (nesting_.empty()) {
                    span.end = p_;
                    span.spaced = spaced_;
                    span.escaped = escaped;
                    return true;
                }
                skip_inner_space();
                if (p_ == end_) return false;
                char d = *p_++;
                if (d == ',') {
                    if (nesting_.back() == '{' && !key_and_colon()) return false;
                    break;
                }
                // A closer that does not match the innermost opener, as in "[1}", rejects the
                // text.
                if (d != (nesting_.back() == '{' ? '}' : ']')) return false;
                nesting_.pop_back();
            }
        }
    }

    // Used after '{' and after ',' in an object; whitespace around the key counts toward spaced_.
    bool key_and_colon() {
        skip_inner_space();
        Span key;
        if (p_ == end_ || *p_ != '"' || !string(key)) return false;
        skip_inner_space();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        return true;
    }

    bool word(std::string_view w) {
        if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
        p_ += w.size();
        return true;
    }

    bool digits() {
        const char* start = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        return p_ != start;
    }

    // A leading 0 takes no further digits, so in "01" the number ends after the 0 and the
    // following 1 makes the caller fail.
    bool number() {
        if (*p_ == '-') ++p_;
        if (p_ == end_) return false;
        if (*p_ == '0') {
            ++p_;
        } else if (!digits()) {
            return false;
        }
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (!digits()) return false;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!digits()) return false;
        }
        return true;
    }

    // Reads exactly four hex digits, giving 0 to 0xFFFF; on -1 p_ has not moved.
    int hex4() {
        if (end_ - p_ < 4) return -1;
        int v = 0;
        for (int i = 0; i < 4; ++i) {
            int d = hex_digit(p_[i]);
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        p_ += 4;
        return v;
    }

    // A string token; `s` spans it with its quotes.
    bool string(Span& s) {
        // The caller has checked that *p_ is '"'. escaped is only set, never cleared, so callers
        // pass a fresh Span.
        s.begin = p_++;
        for (;;) {
            if (p_ == end_) return false;
            auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                s.end = p_;
                return true;
            }
            // Raw control characters are not allowed inside a string.
            if (c < 0x20) return false;
            if (c == '\\') {
                s.escaped = true;
                if (++p_ == end_) return false;
                char e = *p_++;
                if (e == 'u') {
                    int u = hex4();
                    if (u < 0) return false;
                    if (u >= 0xDC00 && u <= 0xDFFF) return false;
                    if (u >= 0xD800 && u <= 0xDBFF) {
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                        p_ += 2;
                        int low = hex4();
                        if (low < 0xDC00 || low > 0xDFFF) return false;
                    }
                } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
                    return false;
                }
                continue;
            }
            // A plain ASCII byte.
            if (c < 0x80) {
                ++p_;
                continue;
            }
            if (!utf8_sequence()) return false;
        }
    }

    // One multi-byte UTF-8 character, well formed (RFC 3629).
    bool utf8_sequence() {
        auto at = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
        auto in = [](unsigned char c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; };
        // The lead byte fixes the length and the range of the second byte: E0 and F0 raise the
        // lower bound to refuse overlong forms, ED lowers the upper bound to refuse surrogates, F4
        // caps code points at U+10FFFF, and C0, C1, F5 to FF and stray continuation bytes are
        // refused.
        unsigned char c = at(0);
        std::ptrdiff_t len = 0;
        unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte
        if (in(c, 0xC2, 0xDF)) len = 2;
        else if (c == 0xE0) len = 3, lo = 0xA0;
        else if (in(c, 0xE1, 0xEC) || in(c, 0xEE, 0xEF)) len = 3;
        else if (c == 0xED) len = 3, hi = 0x9F;
        else if (c == 0xF0) len = 4, lo = 0x90;
        else if (in(c, 0xF1, 0xF3)) len = 4;
        else if (c == 0xF4) len = 4, hi = 0x8F;
        else return false;
        // The length is checked before any continuation byte is read.
        if (end_ - p_ < len || !in(at(1), lo, hi)) return false;
        for (std::ptrdiff_t i = 2; i < len; ++i) {
            if (!in(at(i), 0x80, 0xBF)) return false;
        }
        p_ += len;
        return true;
    }

    const char* p_;
    const char* end_;
    bool spaced_ = false;
    // A member so its buffer is reused across values instead of being reallocated.
    std::string nesting_;
};

// How a message counts: a request (or notification) has a text method; a
// response has a result or an error; anything else is no message.
enum class Kind { none, request, response };

// A method only counts as a string; {"method":1,"result":2} is a response, and a message with both
// a string method and a result is a request.
Kind kind_of(const Message& m) {
    if (m.method.found() && m.method.first() == '"') return Kind::request;
    if (m.result.found() || m.error.found()) return Kind::response;
    return Kind::none;
}

// Calls `put` with the pieces of a value's text, whitespace between its
// tokens left out.
template <class Put>
void compact_pieces(const Span& v, Put&& put) {
    // A value with no inner whitespace is passed as one piece, with no copy.
    if (!v.spaced) {
        put(v.view());
        return;
    }
    // run marks the start of the current stretch of non-space text. Inside strings spaces are
    // kept, and a backslash skips the next character so \" does not end the string.
    const char* run = v.begin;
    bool in_string = false;
    for (const char* p = v.begin; p < v.end; ++p) {
        if (in_string) {
            if (*p == '\\') ++p;
            else if (*p == '"') in_string = false;
        } else if (*p == '"') {
            in_string = true;
        } else if (is_space(*p)) {
            // Each whitespace character ends a run; runs left empty by repeated spaces are not
            // passed. [1, 2] gives the pieces "[1," and "2]".
            if (p > run) put(std::string_view(run, static_cast<std::size_t>(p - run)));
            run = p + 1;
        }
    }
    if (v.end > run) put(std::string_view(run, static_cast<std::size_t>(v.end - run)));
}

std::string compact_text(const Span& v) {
    std::string out;
    compact_pieces(v, [&](std::string_view piece) { out.append(piece); });
    return out;
}

// Appends a value's compact text as a JSON string. The text is valid JSON,
// so only quotes and backslashes need escaping: its strings hold no raw
// control characters and its whitespace is left out.
void append_as_string(std::string& out, const Span& v) {
    out += '"';
    compact_pieces(v, [&](std::string_view piece) {
        std::size_t from = 0;
        for (std::size_t i = 0; i < piece.size(); ++i) {
            char c = piece[i];
            // For example the value {"a":1} is written as "{\"a\":1}".
            if (c == '"' || c == '\\') {
                out.append(piece.substr(from, i - from));
                out += '\\';
                out += c;
                from = i + 1;
            }
        }
        out.append(piece.substr(from));
    });
    out += '"';
}

// The text of a string value.
std::string string_value(const Span& s) {
    // Without escapes the text between the quotes is the string; otherwise nlohmann decodes it.
    if (s.escaped) return json::parse(s.view()).get<std::string>();
    return std::string(s.begin + 1, s.end - 1);
}

// An empty tag is recorded as null.
json text_or_null(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

// The replace handler turns invalid UTF-8 into U+FFFD instead of throwing.
std::string json_text(const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }

std::string json_text_or_null(const std::string& s) { return s.empty() ? "null" : json_text(s); }

// A double as a parsed record writes it: the shortest text that reads back
// as the same number, and always with a fraction or an exponent.
void append_number(std::string& out, double v) {
    // Searching from the old size ignores dots earlier in out. 1700000000 gives "1700000000",
    // which becomes "1700000000.0"; 0.25 stays as is.
    std::size_t from = out.size();
    fmt::format_to(std::back_inserter(out), "{}", v);
    if (out.find_first_of(".eE", from) == std::string::npos) out += ".0";
}

json message_record(const Message& m, Kind kind, const char* direction, const char* transport, const CaptureTags& tags,
                    double ts) {
    const bool request = kind == Kind::request;
    json rec = json::object();
    rec["session_id"] = tags.session_id;
    rec["ts"] = ts;
    rec["direction"] = direction;
    rec["transport"] = transport;
    // The method name is stored decoded, as plain text.
    rec["method"] = request ? json(string_value(m.method)) : json(nullptr);
    json msg_id = nullptr;
    // An absent or null id gives null, a string id its decoded text, and any other id its compact
    // text as a string, so id 7 becomes "7".
    if (m.id.found() && m.id.first() != 'n') msg_id = m.id.first() == '"' ? string_value(m.id) : compact_text(m.id);
    rec["msg_id"] = msg_id;
    // Always null in records made here.
    rec["req_id"] = nullptr;
    // Params are kept only for requests, and result and error only for responses.
    auto text = [](bool wanted, const Span& v) { return wanted && v.found() ? json(compact_text(v)) : json(nullptr); };
    rec["params_json"] = text(request, m.params);
    rec["result_json"] = text(!request, m.result);
    rec["error_json"] = text(!request, m.error);
    rec["server_name"] = text_or_null(tags.server_name);
    rec["client"] = text_or_null(tags.client);
    return rec;
}

}  // namespace

std::vector<json> records_from_message(std::string_view text, const char* direction, const char* transport,
                                       const CaptureTags& tags, double ts) {
    std::vector<json> out;
    std::vector<Message> messages;
    // Text that is not JSON yields no records.
    if (!Scanner(text).messages(messages)) return out;
    for (const auto& m : messages) {
        Kind kind = kind_of(m);
        if (kind != Kind::none) out.push_back(message_record(m, kind, direction, transport, tags, ts));
    }
    return out;
}

// Each tag is encoded as JSON text once so encode can append it as it stands; an empty client or
// server name becomes null.
RecordEncoder::RecordEncoder(const CaptureTags& tags, const char* transport)
    : client_(json_text_or_null(tags.client)), server_name_(json_text_or_null(tags.server_name)),
      session_id_(json_text(tags.session_id)), transport_(json_text(transport)) {}

std::size_t RecordEncoder::encode(std::string_view text, const char* direction, double ts,
                                  std::vector<std::string>& out) const {
    // Reused per thread so a const encoder needs no lock and keeps its allocation; the spans point
    // into text and are only used within this call.
    thread_local std::vector<Message> messages;
    messages.clear();
    if (!Scanner(text).messages(messages)) return 0;
    std::size_t made = 0;
    // The members in the order a parsed record's text has them.
    for (const auto& m : messages) {
        Kind kind = kind_of(m);
        if (kind == Kind::none) continue;
        const bool request = kind == Kind::request;
        std::string rec;
        // The size estimate covers the fixed keys and tags plus the values that will be copied.
        rec.reserve(256 + (request ? m.params.view().size() : m.result.view().size() + m.error.view().size()));
        auto text_or_null = [&](bool wanted, const Span& v) {
            if (wanted && v.found()) append_as_string(rec, v);
            else rec += "null";
        };
        rec += "{\"client\":";
        rec += client_;
        rec += ",\"direction\":\"";
        rec += direction;  // one of ours: nothing to escape
        rec += "\",\"error_json\":";
        text_or_null(!request, m.error);
        rec += ",\"method\":";
        // The span is the raw string token with its quotes and escapes, which is already valid
        // JSON.
        if (request) rec.append(m.method.view());  // a valid JSON string as it stands
        else rec += "null";
        rec += ",\"msg_id\":";
        // The same three cases as message_record: absent or null, a string token copied as it
        // stands, or any other value written as a string.
        if (!m.id.found() || m.id.first() == 'n') {
            rec += "null";
        } else if (m.id.first() == '"') {
            rec.append(m.id.view());
        } else {
            append_as_string(rec, m.id);
        }
        rec += ",\"params_json\":";
        text_or_null(request, m.params);
        rec += ",\"req_id\":null,\"result_json\":";
        text_or_null(!request, m.result);
        rec += ",\"server_name\":";
        rec += server_name_;
        rec += ",\"session_id\":";
        rec += session_id_;
        rec += ",\"transport\":";
        rec += transport_;
        rec += ",\"ts\":";
        // Written through append_number so the number reads as a dumped json double would.
        append_number(rec, ts);
        rec += '}';
        out.push_back(std::move(rec));
        ++made;
    }
    return made;
}

std::string new_session_id() {
    // Sixteen random bytes come from four 32-bit draws, written low byte first.
    std::random_device rd;
    std::array<unsigned char, 16> b{};
    for (size_t i = 0; i < b.size(); i += 4) {
        unsigned v = rd();
        for (size_t k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(v >> (8 * k));
    }
    // Sets the version nibble to 4 and, on the next line, the variant bits to 10, as RFC 4122 asks
    // for random UUIDs.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    std::string s;
    for (size_t i = 0; i < b.size(); ++i) {
        // The dashes split the 32 hex digits into groups of 8, 4, 4, 4 and 12.
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += fmt::format("{:02x}", b[i]);
    }
    return s;
}

}  // namespace corvid::sidecar
