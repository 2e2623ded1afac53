/*
 * Parses request bodies with FastReader first, then falls back to nlohmann's own parser only when
 * FastReader does not take the text. FastReader is a recursive-descent reader over one cursor, p_,
 * that every member function advances. It builds the nlohmann::json in place and returns false at
 * anything it does not handle. On false, p_ and the partial document are abandoned, and
 * read_json_fast returns nothing. Before the fallback, nested_too_deep checks the depth, so an
 * over-deep text raises NestedTooDeep or gives a discarded value and never reaches nlohmann.
 */
#include "serve/json_body.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

#include "common/json_limits.h"
#include "common/json_reader.h"
#include "common/text.h"

namespace corvid::sidecar::serve {

namespace {

using json = nlohmann::json;

class FastReader {
public:
    explicit FastReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    // False when the text is not one this reader takes.
    bool document(json& out) {
        skip_space();
        // After the value only whitespace may follow. "{} {}" and "[] x" are refused here and left
        // to nlohmann for its error.
        if (!value(out, 0)) return false;
        skip_space();
        return p_ == end_;
    }

    // A container at this depth is still read and one deeper is refused: 256 nested brackets pass,
    // and 257 fall back.
    static constexpr int max_depth = 256;

private:
    void skip_space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    // Compares whole words, so "tru" fails on length. "truex" passes here, and document then fails
    // on the 'x'.
    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
            return false;
        p_ += word.size();
        return true;
    }

    // `depth` counts open containers: the top-level '[' is read at depth 1, and its inner '[' at
    // depth 2.
    bool value(json& out, int depth) {
        if (p_ == end_) return false;
        switch (*p_) {
            case '{': return object(out, depth + 1);
            case '[': return array(out, depth + 1);
            case '"': {
                std::string s;
                if (!string(s)) return false;
                out = std::move(s);
                return true;
            }
            case 't': out = true; return literal("true");
            case 'f': out = false; return literal("false");
            case 'n': out = nullptr; return literal("null");
            // number refuses any start other than '-' or a digit, so "+1", ".5", "NaN" and stray
            // ',' or ']' all end up here.
            default: return number(out);
        }
    }

    bool object(json& out, int depth) {
        if (depth > max_depth) return false;
        ++p_;  // '{'
        out = json::object();
        // Members are inserted through a reference to the underlying map rather than through
        // json's operator[].
        auto& members = out.get_ref<json::object_t&>();
        skip_space();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            // Keys must be double-quoted strings; {a:1} and {'a':1} fail here.
            if (p_ == end_ || *p_ != '"') return false;
            std::string key;
            if (!string(key)) return false;
            skip_space();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            skip_space();
            json item;
            if (!value(item, depth)) return false;
            // A repeated key keeps its last value, as nlohmann's parser does.
            members.insert_or_assign(std::move(key), std::move(item));
            skip_space();
            if (p_ == end_) return false;
            if (*p_ == '}') {
                ++p_;
                return true;
            }
            if (*p_ != ',') return false;
            ++p_;
            skip_space();
        }
    }

    bool array(json& out, int depth) {
        if (depth > max_depth) return false;
        ++p_;  // '['
        out = json::array();
        auto& items = out.get_ref<json::array_t&>();
        skip_space();
        // The whitespace skip above lets "[ ]" count as empty.
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            skip_space();
            // Each item is built in place in the array. One left half-built by a failure is
            // dropped with the whole document.
            items.emplace_back();
            if (!value(items.back(), depth)) return false;
            skip_space();
            if (p_ == end_) return false;
            if (*p_ == ']') {
                ++p_;
                return true;
            }
            if (*p_ != ',') return false;
            ++p_;
        }
    }

    bool string(std::string& out) {
        ++p_;  // '"'
        for (;;) {
            const char* run = p_;
            while (p_ < end_) {
                const auto c = static_cast<unsigned char>(*p_);
                // A byte below 0x20, a quote or a backslash ends the plain run. 0x7F counts as
                // plain, since JSON only excludes control characters below 0x20.
                if (c < 0x20 || c == '"' || c == '\\') break;
                if (c < 0x80) {
                    ++p_;
                    continue;
                }
                const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
                // A non-ASCII byte must start a sequence that utf8_sequence_length accepts; a
                // length of 0 refuses the text.
                const std::size_t n = corvid::common::utf8_sequence_length(rest, 0);
                if (n == 0) return false;
                p_ += n;
            }
            // The whole run is appended at once, even when it ends at the end of input, because
            // the next check fails the text anyway.
            out.append(run, static_cast<std::size_t>(p_ - run));
            if (p_ == end_) return false;
            const char c = *p_++;
            if (c == '"') return true;
            if (c != '\\' || p_ == end_) return false;  // a control character, or the end
            const char letter = *p_++;
            // short_escape gives the character for a one-letter escape. Of the remaining letters,
            // only 'u' is taken.
            if (auto plain = corvid::json::short_escape(letter)) {
                out += *plain;
                continue;
            }
            switch (letter) {
                case 'u': {
                    if (end_ - p_ < 4) return false;
                    int code = 0;
                    for (int i = 0; i < 4; ++i) {
                        const int h = corvid::json::hex_digit(p_[i]);
                        if (h < 0) return false;
                        code = code * 16 + h;
                    }
                    p_ += 4;
                    // Surrogates (pairs and strays) are left to nlohmann.
                    if (code >= 0xD800 && code <= 0xDFFF) return false;
                    corvid::json::append_utf8(out, static_cast<std::uint32_t>(code));
                    break;
                }
                default: return false;
            }
        }
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // JSON's number grammar. Integers are read as nlohmann reads them: one
    // with a minus sign as a signed integer, one without as an unsigned
    // one; one that fits neither is left to nlohmann. The rest are doubles,
    // rounded correctly as strtod rounds them.
    bool number(json& out) {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_ || !digit(*p_)) return false;
        // A leading zero takes no more digits. In "01" the number stops after the 0, and document
        // then fails on the '1'.
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ < end_ && digit(*p_)) ++p_;
        }
        bool integral = true;
        if (p_ < end_ && *p_ == '.') {
            integral = false;
            ++p_;
            if (p_ == end_ || !digit(*p_)) return false;
            while (p_ < end_ && digit(*p_)) ++p_;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            integral = false;
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || !digit(*p_)) return false;
            while (p_ < end_ && digit(*p_)) ++p_;
        }
        if (integral) {
            std::uint64_t magnitude = 0;
            for (const char* d = start + (negative ? 1 : 0); d < p_; ++d) {
                const auto v = static_cast<std::uint64_t>(*d - '0');
                // Checks that magnitude*10+v fits before computing it. For "18446744073709551616",
                // at the last digit magnitude is 1844674407370955161 and (max-6)/10 is
                // 1844674407370955160, so the text falls back.
                if (magnitude > (std::numeric_limits<std::uint64_t>::max() - v) / 10) return false;
                magnitude = magnitude * 10 + v;
            }
            if (!negative) {
                out = magnitude;
                return true;
            }
            // min_magnitude is 2^63, the magnitude of INT64_MIN. Negating it as int64 would
            // overflow, so that case is assigned directly. "-0" becomes signed 0.
            constexpr auto min_magnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
            if (magnitude > min_magnitude) return false;
            out = magnitude == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                             : -static_cast<std::int64_t>(magnitude);
            return true;
        }
        double d = 0;
        // from_chars must consume exactly the digits scanned above; any shortfall also falls back.
        auto [end, ec] = std::from_chars(start, p_, d);
        // Out of range (an infinity, or too small to stay apart from zero)
        // is left to nlohmann.
        if (ec != std::errc() || end != p_) return false;
        out = d;
        return true;
    }

    const char* p_;
    const char* end_;
};

}  // namespace

std::optional<json> read_json_fast(std::string_view text) {
    json out;
    FastReader reader(text);
    if (!reader.document(out)) return std::nullopt;
    return out;
}

NestedTooDeep::NestedTooDeep() : std::runtime_error(std::string(corvid::json::too_deep_message)) {}

// The fast reader takes nothing deeper than its own limit, which is below
// the shared one: only a text it leaves is looked at for its depth.
static_assert(static_cast<std::size_t>(FastReader::max_depth) <= corvid::json::max_json_depth);

// Runs the fast read, then the depth check, then nlohmann's parse, which may throw
// json::exception. The depth check runs only on texts the fast reader refused.
json parse_json(std::string_view text) {
    if (auto fast = read_json_fast(text)) return std::move(*fast);
    if (corvid::json::nested_too_deep(text)) throw NestedTooDeep();
    return json::parse(text);
}

// `too_deep` is only ever set, never cleared, so the caller must start it at false.
json parse_json_or_discarded(std::string_view text, bool* too_deep) {
    if (auto fast = read_json_fast(text)) return std::move(*fast);
    if (corvid::json::nested_too_deep(text)) {
        if (too_deep) *too_deep = true;
        return json(json::value_t::discarded);
    }
    // With exceptions off, nlohmann returns a discarded value for invalid text.
    return json::parse(text, nullptr, false);
}

}  // namespace corvid::sidecar::serve
