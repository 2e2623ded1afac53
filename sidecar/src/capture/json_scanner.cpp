#include "capture/json_scanner.h"

#include <string>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/text.h"

namespace corvid::sidecar::records {

namespace {

using json = nlohmann::json;
using corvid::json::hex_digit;

// A strict reader of JSON text (RFC 8259, UTF-8 checked, surrogate escapes
// paired) that finds the members of each JSON-RPC message without building
// anything. It accepts exactly what nlohmann's parser accepts.
class Scanner {
public:
    Scanner(std::string_view text, bool head) : p_(text.data()), end_(text.data() + text.size()), head_(head) {
        if (end_ - p_ >= 3 && static_cast<unsigned char>(p_[0]) == 0xEF && static_cast<unsigned char>(p_[1]) == 0xBB &&
            static_cast<unsigned char>(p_[2]) == 0xBF)
            p_ += 3;  // a byte-order mark, as nlohmann's parser skips it
    }

    // The messages of the text, in order: one for an object, one per object
    // of an array. False when the text is not JSON.
    // In a head, the text may stop anywhere: the message it stops in counts
    // up to there.
    bool messages(std::vector<Message>& out) {
        skip_space();
        if (p_ == end_) return false;
        auto one = [&] {
            Message m;
            if (object(m)) {
                out.push_back(m);
                return true;
            }
            if (ran_out_) out.push_back(m);
            return false;
        };
        if (*p_ == '{') {
            if (!one()) return ran_out_;
        } else if (*p_ == '[') {
            ++p_;
            skip_space();
            if (p_ < end_ && *p_ == ']') {
                ++p_;
            } else {
                for (;;) {
                    skip_space();
                    if (p_ < end_ && *p_ == '{') {
                        if (!one()) return ran_out_;
                    } else {
                        Span ignored;
                        if (!value(ignored)) return ran_out_;
                    }
                    skip_space();
                    if (p_ == end_) return out_of_text();
                    char c = *p_++;
                    if (c == ']') break;
                    if (c != ',') return false;
                }
            }
        } else {
            Span ignored;
            if (!value(ignored)) return false;
        }
        skip_space();
        return p_ == end_;
    }

private:
    // The text ended where more of it was needed: in a head, where it was cut.
    bool out_of_text() {
        ran_out_ = head_;
        p_ = end_;
        return false;
    }

    void skip_space() {
        while (p_ < end_ && is_space(*p_)) ++p_;
    }
    // Whitespace inside a value marks it as spaced.
    void skip_inner_space() {
        const char* start = p_;
        skip_space();
        if (p_ != start) spaced_ = true;
    }

    // An object at the top of a message, its members noted; a member given
    // twice counts as its last, as in a parsed document.
    bool object(Message& m) {
        m.self.begin = p_;
        if (members(m)) return true;
        if (ran_out_) m.self.end = end_;
        return false;
    }

    bool members(Message& m) {
        ++p_;  // '{'
        skip_space();
        if (p_ < end_ && *p_ == '}') {
            m.self.end = ++p_;
            return true;
        }
        for (;;) {
            skip_space();
            Span key;
            if (p_ == end_) return out_of_text();
            if (*p_ != '"' || !string(key)) return false;
            skip_space();
            if (p_ == end_) return out_of_text();
            if (*p_++ != ':') return false;
            skip_space();
            Span v;
            Span* slot = member(m, key);
            if (!value(v)) {
                // Of a member cut short, only a payload is worth its record.
                if (ran_out_ && slot && slot != &m.method && slot != &m.id) *slot = v;
                return false;
            }
            if (slot) *slot = v;
            skip_space();
            if (p_ == end_) return out_of_text();
            char c = *p_++;
            if (c == '}') {
                m.self.end = p_;
                return true;
            }
            if (c != ',') return false;
        }
    }

    static Span* member(Message& m, const Span& key) {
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

    // One value, whatever it holds, without recursion; in a head, one cut
    // short spans up to the end.
    bool value(Span& span) {
        span.begin = p_;
        spaced_ = false;
        bool escaped = false;
        nesting_.clear();
        const bool whole = value_text(escaped);
        if (whole || ran_out_) {
            span.end = p_;
            span.spaced = spaced_;
            span.escaped = escaped;
        }
        return whole;
    }

    bool value_text(bool& escaped) {
        for (;;) {
            // A value is expected here.
            skip_inner_space();
            if (p_ == end_) return out_of_text();
            char c = *p_;
            if (c == '{' || c == '[') {
                ++p_;
                skip_inner_space();
                if (p_ < end_ && *p_ == (c == '{' ? '}' : ']')) {
                    ++p_;
                } else {
                    nesting_.push_back(c);
                    if (c == '{' && !key_and_colon()) return false;
                    continue;
                }
            } else if (c == '"') {
                Span s;
                if (!string(s)) return false;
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
                if (nesting_.empty()) return true;
                skip_inner_space();
                if (p_ == end_) return out_of_text();
                char d = *p_++;
                if (d == ',') {
                    if (nesting_.back() == '{' && !key_and_colon()) return false;
                    break;
                }
                if (d != (nesting_.back() == '{' ? '}' : ']')) return false;
                nesting_.pop_back();
            }
        }
    }

    bool key_and_colon() {
        skip_inner_space();
        Span key;
        if (p_ == end_) return out_of_text();
        if (*p_ != '"' || !string(key)) return false;
        skip_inner_space();
        if (p_ == end_) return out_of_text();
        if (*p_ != ':') return false;
        ++p_;
        return true;
    }

    bool word(std::string_view w) {
        const auto left = static_cast<std::size_t>(end_ - p_);
        if (left < w.size()) return std::string_view(p_, left) == w.substr(0, left) ? out_of_text() : false;
        if (std::string_view(p_, w.size()) != w) return false;
        p_ += w.size();
        return true;
    }

    bool digits() {
        const char* start = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        return p_ != start;
    }

    bool number() {
        if (*p_ == '-') ++p_;
        if (p_ == end_) return out_of_text();
        if (*p_ == '0') {
            ++p_;
        } else if (!digits()) {
            return false;
        }
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (!digits()) return p_ == end_ ? out_of_text() : false;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!digits()) return p_ == end_ ? out_of_text() : false;
        }
        return true;
    }

    // Four hex digits' value; -1 when they are not, -2 when the text ends
    // among them.
    int hex4() {
        int v = 0;
        for (int i = 0; i < 4; ++i) {
            if (p_ + i == end_) return -2;
            int d = hex_digit(p_[i]);
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        p_ += 4;
        return v;
    }

    // A string token; `s` spans it with its quotes.
    bool string(Span& s) {
        s.begin = p_++;
        for (;;) {
            if (p_ == end_) return out_of_text();
            auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                s.end = p_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                s.escaped = true;
                if (++p_ == end_) return out_of_text();
                char e = *p_++;
                if (e == 'u') {
                    int u = hex4();
                    if (u == -2) return out_of_text();
                    if (u < 0) return false;
                    if (u >= 0xDC00 && u <= 0xDFFF) return false;
                    if (u >= 0xD800 && u <= 0xDBFF) {
                        if (p_ == end_ || (end_ - p_ == 1 && p_[0] == '\\')) return out_of_text();
                        if (p_[0] != '\\' || p_[1] != 'u') return false;
                        p_ += 2;
                        int low = hex4();
                        if (low == -2) return out_of_text();
                        if (low < 0xDC00 || low > 0xDFFF) return false;
                    }
                } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
                           e != 't') {
                    return false;
                }
                continue;
            }
            if (c < 0x80) {
                ++p_;
                continue;
            }
            if (!utf8_sequence()) return false;
        }
    }

    // One multi-byte UTF-8 character, well formed.
    bool utf8_sequence() {
        std::size_t len = common::utf8_sequence_length(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
        p_ += len;
        return len > 0;
    }

    const char* p_;
    const char* end_;
    const bool head_;
    bool ran_out_ = false;
    bool spaced_ = false;
    std::string nesting_;
};

}  // namespace

bool scan_messages(std::string_view text, std::vector<Message>& out) { return Scanner(text, false).messages(out); }

bool scan_message_head(std::string_view text, std::vector<Message>& out) { return Scanner(text, true).messages(out); }

}  // namespace corvid::sidecar::records
