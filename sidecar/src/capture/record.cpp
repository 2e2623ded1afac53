#include "capture/record.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "common/json_reader.h"
#include "common/text.h"
#include "store/trace_store.h"

namespace corvid::sidecar {

namespace {

using json = nlohmann::json;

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

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

using corvid::json::hex_digit;

// The length of the well-formed UTF-8 character of more than one byte that
// `s` starts with; 0 when it starts with none.
std::size_t utf8_length(std::string_view s) {
    if (s.empty() || static_cast<unsigned char>(s[0]) < 0x80) return 0;
    return platform::utf8_sequence_length(s, 0);
}

// A strict reader of JSON text (RFC 8259, UTF-8 checked, surrogate escapes
// paired) that finds the members of each JSON-RPC message without building
// anything. It accepts exactly what nlohmann's parser accepts.
class Scanner {
public:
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
                    if (p_ == end_) return false;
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
        ++p_;  // '{'
        skip_space();
        if (p_ < end_ && *p_ == '}') {
            m.self.end = ++p_;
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
            if (Span* slot = member(m, key)) *slot = v;
            skip_space();
            if (p_ == end_) return false;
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

    // One value, whatever it holds, without recursion.
    bool value(Span& span) {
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
                if (d != (nesting_.back() == '{' ? '}' : ']')) return false;
                nesting_.pop_back();
            }
        }
    }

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
        s.begin = p_++;
        for (;;) {
            if (p_ == end_) return false;
            auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                s.end = p_;
                return true;
            }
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
            if (c < 0x80) {
                ++p_;
                continue;
            }
            if (!utf8_sequence()) return false;
        }
    }

    // One multi-byte UTF-8 character, well formed.
    bool utf8_sequence() {
        std::size_t len = utf8_length(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
        p_ += len;
        return len > 0;
    }

    const char* p_;
    const char* end_;
    bool spaced_ = false;
    std::string nesting_;
};

// How a message counts: a request (or notification) has a text method; a
// response has a result or an error; anything else is no message.
enum class Kind { none, request, response };

Kind kind_of(const Message& m) {
    if (m.method.found() && m.method.first() == '"') return Kind::request;
    if (m.result.found() || m.error.found()) return Kind::response;
    return Kind::none;
}

// Calls `put` with the pieces of a value's text, whitespace between its
// tokens left out.
template <class Put>
void compact_pieces(const Span& v, Put&& put) {
    if (!v.spaced) {
        put(v.view());
        return;
    }
    const char* run = v.begin;
    bool in_string = false;
    for (const char* p = v.begin; p < v.end; ++p) {
        if (in_string) {
            if (*p == '\\') ++p;
            else if (*p == '"') in_string = false;
        } else if (*p == '"') {
            in_string = true;
        } else if (is_space(*p)) {
            if (p > run) put(std::string_view(run, static_cast<std::size_t>(p - run)));
            run = p + 1;
        }
    }
    if (v.end > run) put(std::string_view(run, static_cast<std::size_t>(v.end - run)));
}

// The same, stopping once `budget` bytes are out (never inside a UTF-8
// character); the budget is lowered by what went out.
template <class Put>
void compact_pieces(const Span& v, std::size_t& budget, Put&& put) {
    if (budget == SIZE_MAX) {
        compact_pieces(v, put);
        return;
    }
    compact_pieces(v, [&](std::string_view piece) {
        if (budget == 0) return;
        if (piece.size() > budget) {
            std::size_t n = budget;
            while (n > 0 && (static_cast<unsigned char>(piece[n]) & 0xC0) == 0x80) --n;
            piece = piece.substr(0, n);
            budget = 0;
        } else {
            budget -= piece.size();
        }
        put(piece);
    });
}

std::string compact_text(const Span& v, std::size_t& budget) {
    std::string out;
    compact_pieces(v, budget, [&](std::string_view piece) { out.append(piece); });
    return out;
}

std::string compact_text(const Span& v) {
    std::size_t unlimited = SIZE_MAX;
    return compact_text(v, unlimited);
}

// Appends a value's compact text as a JSON string. The text is valid JSON,
// so only quotes and backslashes need escaping: its strings hold no raw
// control characters and its whitespace is left out.
void append_as_string(std::string& out, const Span& v, std::size_t& budget) {
    out += '"';
    compact_pieces(v, budget, [&](std::string_view piece) {
        std::size_t from = 0;
        for (std::size_t i = 0; i < piece.size(); ++i) {
            char c = piece[i];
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

// Appends a message's own text as a JSON string. Being JSON (or the start
// of it), it holds no control characters but the whitespace between its
// tokens.
void append_raw_as_string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const char* escape = c == '"' ? "\\\"" : c == '\\' ? "\\\\" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : nullptr;
        if (!escape) continue;
        out.append(text.substr(from, i - from));
        out += escape;
        from = i + 1;
    }
    out.append(text.substr(from));
    out += '"';
}

// The text of a string value.
std::string string_value(const Span& s) {
    if (s.escaped) return json::parse(s.view()).get<std::string>();
    return std::string(s.begin + 1, s.end - 1);
}

std::string json_text(const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }

// A double as a parsed record writes it: the shortest text that reads back
// as the same number, and always with a fraction or an exponent.
void append_number(std::string& out, double v) {
    std::size_t from = out.size();
    fmt::format_to(std::back_inserter(out), "{}", v);
    if (out.find_first_of(".eE", from) == std::string::npos) out += ".0";
}

// The tags a record carries from its capture.
enum class Tag { client, server_name, session_id, transport };

// The fields of a record, defined once for both of its forms: the document
// (RecordDocument) and the JSON text written straight from the message
// (RecordText). They come in the order of their names, which is the order
// a document's text has them, so both forms give the same text.
// What a record says about how its message was taken down.
struct Taken {
    bool repaired = false;           // characters that were not text were replaced
    std::size_t budget = SIZE_MAX;   // bytes of payload the record may carry
    std::size_t cut_from = 0;        // the message's size, when its payload or own text was cut
    std::size_t raw_size = 0;        // bytes of the message's own text the record carries
};

// How much of a message's own text its record carries: all of it, or, when
// it is over record_raw_limit, as much as fits without cutting a UTF-8
// character (which marks the record as cut, like a cut payload).
std::size_t raw_cut(std::string_view raw, std::size_t& cut_from, std::size_t message_size) {
    if (raw.size() <= record_raw_limit) return raw.size();
    cut_from = message_size;
    std::size_t n = record_raw_limit;
    while (n > 0 && (static_cast<unsigned char>(raw[n]) & 0xC0) == 0x80) --n;
    return n;
}

// The payload of a message larger than the record may carry is cut.
Taken taken_for(const Message& m, Kind kind, std::size_t message_size, bool repaired) {
    Taken t;
    t.repaired = repaired;
    std::size_t payload = 0;
    auto add = [&](const Span& v) { payload += v.found() ? v.view().size() : 0; };
    if (kind == Kind::request) {
        add(m.params);
    } else {
        add(m.result);
        add(m.error);
    }
    if (payload > record_payload_limit) {
        t.budget = record_payload_limit;
        t.cut_from = message_size;
    }
    t.raw_size = raw_cut(m.self.view(), t.cut_from, message_size);
    return t;
}

template <class Form>
void put_fields(Form& f, const Message& m, Kind kind, const char* direction, double ts, Taken& t) {
    const bool request = kind == Kind::request;
    const Span* none = nullptr;
    f.raw(raw_key, m.self.view().substr(0, t.raw_size));
    f.tag("client", Tag::client);
    f.word("direction", direction);
    f.member_text("error_json", request ? none : &m.error, t.budget);
    f.method("method", request ? &m.method : none);
    f.msg_id("msg_id", m.id);
    f.member_text("params_json", request ? &m.params : none, t.budget);
    if (t.repaired) f.flag(repaired_key);
    f.null("req_id");
    f.member_text("result_json", request ? none : &m.result, t.budget);
    f.tag("server_name", Tag::server_name);
    f.tag("session_id", Tag::session_id);
    f.tag("transport", Tag::transport);
    if (t.cut_from) f.count(truncated_key, t.cut_from);
    f.number("ts", ts);
}

// A record as a document.
class RecordDocument {
public:
    RecordDocument(const CaptureTags& tags, const char* transport) : tags_(tags), transport_(transport) {}

    json make(const Message& m, Kind kind, const char* direction, double ts, Taken t) {
        rec_ = json::object();
        put_fields(*this, m, kind, direction, ts, t);
        return std::move(rec_);
    }

    void tag(const char* key, Tag t) {
        switch (t) {
            case Tag::client: rec_[key] = text_or_null(tags_.client); return;
            case Tag::server_name: rec_[key] = text_or_null(tags_.server_name); return;
            case Tag::session_id: rec_[key] = tags_.session_id; return;
            case Tag::transport: rec_[key] = transport_; return;
        }
    }
    void word(const char* key, const char* text) { rec_[key] = text; }
    void raw(const char* key, std::string_view text) { rec_[key] = std::string(text); }
    void member_text(const char* key, const Span* v, std::size_t& budget) {
        rec_[key] = v && v->found() ? json(compact_text(*v, budget)) : json(nullptr);
    }
    void flag(const char* key) { rec_[key] = true; }
    void count(const char* key, std::size_t n) { rec_[key] = n; }
    void method(const char* key, const Span* v) { rec_[key] = v ? json(string_value(*v)) : json(nullptr); }
    void msg_id(const char* key, const Span& id) {
        if (!id.found() || id.first() == 'n') rec_[key] = nullptr;
        else rec_[key] = id.first() == '"' ? string_value(id) : compact_text(id);
    }
    void null(const char* key) { rec_[key] = nullptr; }
    void number(const char* key, double v) { rec_[key] = v; }

private:
    static json text_or_null(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

    const CaptureTags& tags_;
    const char* transport_;
    json rec_;
};

// A record as its JSON text, written straight from the message's text.
class RecordText {
public:
    // `tags`: the JSON texts of the tags, in the order of Tag.
    RecordText(const std::string* const* tags, std::string& out) : tags_(tags), out_(out) {}

    void tag(const char* key, Tag t) {
        this->key(key);
        out_ += *tags_[static_cast<int>(t)];
    }
    void word(const char* key, const char* text) {
        this->key(key);
        out_ += '"';
        out_ += text;  // one of ours: nothing to escape
        out_ += '"';
    }
    void raw(const char* key, std::string_view text) {
        this->key(key);
        append_raw_as_string(out_, text);
    }
    void member_text(const char* key, const Span* v, std::size_t& budget) {
        this->key(key);
        if (v && v->found()) append_as_string(out_, *v, budget);
        else out_ += "null";
    }
    void flag(const char* key) {
        this->key(key);
        out_ += "true";
    }
    void count(const char* key, std::size_t n) {
        this->key(key);
        fmt::format_to(std::back_inserter(out_), "{}", n);
    }
    void method(const char* key, const Span* v) {
        this->key(key);
        if (v) out_.append(v->view());  // a valid JSON string as it stands
        else out_ += "null";
    }
    void msg_id(const char* key, const Span& id) {
        this->key(key);
        if (!id.found() || id.first() == 'n') out_ += "null";
        else if (id.first() == '"') out_.append(id.view());
        else {
            std::size_t unlimited = SIZE_MAX;
            append_as_string(out_, id, unlimited);
        }
    }
    void null(const char* key) {
        this->key(key);
        out_ += "null";
    }
    void number(const char* key, double v) {
        this->key(key);
        append_number(out_, v);
    }
    void end() { out_ += '}'; }

private:
    void key(const char* name) {
        out_ += first_ ? "{\"" : ",\"";
        first_ = false;
        out_ += name;
        out_ += "\":";
    }

    const std::string* const* tags_;
    std::string& out_;
    bool first_ = true;
};

// Where a text fails to be JSON only because of its characters, the same
// text with those characters replaced by U+FFFD: bytes that are not UTF-8,
// and \u escapes of surrogates that have no partner. False when there was
// nothing to replace.
bool repair_characters(std::string_view text, std::string& out) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    out.clear();
    bool changed = false;
    auto surrogate = [&](std::size_t at, int lo, int hi) {
        if (text.size() - at < 6 || text[at] != '\\' || text[at + 1] != 'u') return false;
        int v = 0;
        for (std::size_t i = at + 2; i < at + 6; ++i) {
            int d = hex_digit(text[i]);
            if (d < 0) return false;
            v = v * 16 + d;
        }
        return v >= lo && v <= hi;
    };
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            if (surrogate(i, 0xD800, 0xDBFF)) {
                if (surrogate(i + 6, 0xDC00, 0xDFFF)) {
                    out.append(text.substr(i, 12));
                    i += 12;
                } else {
                    out += "\\ufffd";
                    changed = true;
                    i += 6;
                }
            } else if (surrogate(i, 0xDC00, 0xDFFF)) {
                out += "\\ufffd";
                changed = true;
                i += 6;
            } else {
                out.append(text.substr(i, std::min<std::size_t>(2, text.size() - i)));
                i += 2;
            }
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        std::size_t len = utf8_length(text.substr(i));
        if (len > 0) {
            out.append(text.substr(i, len));
            i += len;
            continue;
        }
        // One replacement for a broken character: its lead byte and the
        // continuation bytes that follow it.
        out.append(replacement);
        changed = true;
        ++i;
        for (int k = 0; k < 3 && i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; ++k) ++i;
    }
    return changed;
}

// The messages of a text, read as it stands or, failing that, with its
// characters repaired into `repaired`.
bool read_messages(std::string_view text, std::string& repaired, std::vector<Message>& out, bool& was_repaired) {
    was_repaired = false;
    if (Scanner(text).messages(out)) return true;
    out.clear();
    if (!repair_characters(text, repaired)) return false;
    was_repaired = Scanner(repaired).messages(out);
    if (!was_repaired) out.clear();
    return was_repaired;
}

}  // namespace

std::vector<json> records_from_message(std::string_view text, const char* direction, const char* transport,
                                       const CaptureTags& tags, double ts) {
    std::vector<json> out;
    std::vector<Message> messages;
    std::string repaired;
    bool was_repaired = false;
    if (!read_messages(text, repaired, messages, was_repaired)) return out;
    RecordDocument document(tags, transport);
    for (const auto& m : messages) {
        Kind kind = kind_of(m);
        if (kind != Kind::none) out.push_back(document.make(m, kind, direction, ts, taken_for(m, kind, text.size(), was_repaired)));
    }
    return out;
}

namespace {
std::string json_text_or_null(const std::string& s) { return s.empty() ? "null" : json_text(s); }
}  // namespace

RecordEncoder::RecordEncoder(const CaptureTags& tags, const char* transport)
    : client_(json_text_or_null(tags.client)), server_name_(json_text_or_null(tags.server_name)),
      session_id_(json_text(tags.session_id)), transport_(json_text(transport)) {}

std::size_t RecordEncoder::encode(std::string_view text, const char* direction, double ts,
                                  std::vector<std::string>& out) const {
    thread_local std::vector<Message> messages;
    thread_local std::string repaired;
    messages.clear();
    bool was_repaired = false;
    if (!read_messages(text, repaired, messages, was_repaired)) return 0;
    std::size_t made = 0;
    const std::string* const tag_texts[] = {&client_, &server_name_, &session_id_, &transport_};
    for (const auto& m : messages) {
        Kind kind = kind_of(m);
        if (kind == Kind::none) continue;
        std::string rec;
        Taken taken = taken_for(m, kind, text.size(), was_repaired);
        rec.reserve(256 + taken.raw_size +
                    std::min(taken.budget, kind == Kind::request ? m.params.view().size()
                                                                 : m.result.view().size() + m.error.view().size()));
        RecordText form(tag_texts, rec);
        put_fields(form, m, kind, direction, ts, taken);
        form.end();
        out.push_back(std::move(rec));
        ++made;
    }
    return made;
}

}  // namespace corvid::sidecar
