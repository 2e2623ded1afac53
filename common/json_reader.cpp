/*
 * Reads JSON into typed values through two readers that callers drive the same way, nesting
 * read_seq, read_map and read_struct with callbacks that read one element or member each.
 * ValueReader walks an already parsed nlohmann document by moving current_. TextReader scans raw
 * text byte by byte, tracking its index i_, its depth_ and pending_colon_, which makes the next
 * value read consume a member's colon first. Every failure is a thrown ReadError with "invalid
 * type: X, expected Y" style wording; TextReader also attaches a line and column. FieldSet records
 * which fields a record has shown.
 */
#include "common/json_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace corvid::json {
namespace {

// Nesting deeper than this is refused, so hostile input cannot exhaust the
// stack.
constexpr int max_depth = 128;

// Joins names in backquotes: one gives "`a`", two give "`a` or `b`", three give "one of `a`, `b`,
// `c`".
std::string variants_text(std::span<const std::string_view> variants) {
    std::string out;
    for (std::size_t k = 0; k < variants.size(); ++k) {
        if (k > 0) out += variants.size() == 2 ? " or " : ", ";
        out += fmt::format("`{}`", variants[k]);
    }
    if (variants.size() > 2) out = "one of " + out;
    return out;
}

// Returns the index of the first match in the span, or nothing.
std::optional<std::size_t> find_variant(std::span<const std::string_view> variants, std::string_view name) {
    for (std::size_t k = 0; k < variants.size(); ++k)
        if (variants[k] == name) return k;
    return std::nullopt;
}

// Takes an int so that the 0 from peek_or_nul and unsigned bytes compare without sign trouble.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

// Encodes a code point as 1 to 4 UTF-8 bytes, chosen by range. For example, 0xE9 is below 0x800
// and gives 0xC3 0xA9. parse_string_body joins a surrogate pair into one code point before calling
// it.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// ---------------------------------------------------------------------------
// Errors and descriptions

std::string ReadError::text() const {
    // Errors that carry no position yet, such as every ValueReader error, show the bare message.
    if (!position_) return message_;
    return fmt::format("{} at line {} column {}", message_, position_->line, position_->column);
}

// These helpers build the message and throw it without a position. TextReader's read_seq and
// read_object attach one where they catch it.
void fail_invalid_type(std::string_view found, std::string_view expected) {
    throw ReadError(fmt::format("invalid type: {}, expected {}", found, expected));
}

void fail_invalid_value(std::string_view found, std::string_view expected) {
    throw ReadError(fmt::format("invalid value: {}, expected {}", found, expected));
}

void fail_missing_field(std::string_view field) { throw ReadError(fmt::format("missing field `{}`", field)); }

void fail_duplicate_field(std::string_view field) { throw ReadError(fmt::format("duplicate field `{}`", field)); }

void fail_unknown_variant(std::string_view found, std::span<const std::string_view> variants) {
    // An empty variant list gets its own wording instead of an empty "expected" part.
    if (variants.empty()) throw ReadError(fmt::format("unknown variant `{}`, there are no variants", found));
    throw ReadError(fmt::format("unknown variant `{}`, expected {}", found, variants_text(variants)));
}

// Uses fmt's shortest form, shortens "e+" to "e", and adds ".0" to whole numbers. So 2.0 prints as
// `2.0` and 1e300 as `1e300`.
std::string describe_float(double value) {
    if (std::isnan(value)) return "floating point `NaN`";
    if (std::isinf(value)) return value > 0 ? "floating point `inf`" : "floating point `-inf`";
    std::string text = fmt::format("{}", value);
    if (auto e = text.find("e+"); e != std::string::npos) text.erase(e + 1, 1);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return fmt::format("floating point `{}`", text);
}

std::string describe_string(std::string_view text) {
    std::string out = "string \"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

// Names a value's kind for error messages, with the value itself for scalars. Containers are named
// only as sequence or map, and a discarded value falls through to "null".
std::string describe(const nlohmann::json& value) {
    using T = nlohmann::json::value_t;
    switch (value.type()) {
        case T::null: return "null";
        case T::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case T::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case T::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case T::number_float: return describe_float(value.get<double>());
        case T::string: return describe_string(value.get_ref<const std::string&>());
        case T::array: return "sequence";
        case T::object: return "map";
        case T::binary: return "byte array";
        case T::discarded: break;
    }
    return "null";
}

// ---------------------------------------------------------------------------
// Field bookkeeping and shared helpers

void FieldSet::take(std::string_view field) {
    // A second take of the same name throws before the name is recorded again.
    if (seen(field)) fail_duplicate_field(field);
    seen_.emplace_back(field);
}

bool FieldSet::seen(std::string_view field) const {
    return std::find(seen_.begin(), seen_.end(), field) != seen_.end();
}

// Only the first missing field, in the order given, is reported.
void FieldSet::require(std::initializer_list<std::string_view> fields) const {
    for (auto f : fields)
        if (!seen(f)) fail_missing_field(f);
}

// Works with either reader, because the callback reads one string wherever the reader currently
// stands.
std::vector<std::string> read_string_list(Reader& r) {
    std::vector<std::string> out;
    r.read_seq("a sequence", [&] { out.push_back(r.read_string("a string")); });
    return out;
}

// ---------------------------------------------------------------------------
// ValueReader

bool ValueReader::read_bool() {
    // ValueReader reads inspect only current_, the node that read_seq or read_map moved it to, and
    // consume nothing.
    if (!current_->is_boolean()) fail_invalid_type(describe(*current_), "a boolean");
    return current_->get<bool>();
}

std::string ValueReader::read_string(std::string_view expected) {
    if (!current_->is_string()) fail_invalid_type(describe(*current_), expected);
    return current_->get<std::string>();
}

// nlohmann stores non-negative parsed integers as unsigned and negative ones as signed, so both
// kinds are checked. With max 255, both -3 and 300 fail as invalid value.
std::uint64_t ValueReader::read_unsigned(std::uint64_t max, std::string_view expected) {
    if (current_->is_number_unsigned()) {
        auto v = current_->get<std::uint64_t>();
        if (v > max) fail_invalid_value(describe(*current_), expected);
        return v;
    }
    if (current_->is_number_integer()) {
        auto v = current_->get<std::int64_t>();
        if (v < 0 || static_cast<std::uint64_t>(v) > max) fail_invalid_value(describe(*current_), expected);
        return static_cast<std::uint64_t>(v);
    }
    // A float or any non-number is a type error rather than a value error.
    fail_invalid_type(describe(*current_), expected);
}

std::int64_t ValueReader::read_signed(std::int64_t min, std::int64_t max, std::string_view expected) {
    if (current_->is_number_unsigned()) {
        auto v = current_->get<std::uint64_t>();
        // A negative max admits no unsigned value. Otherwise an unsigned above max, such as 2^63
        // against INT64_MAX, is refused before the cast.
        if (max < 0 || v > static_cast<std::uint64_t>(max)) fail_invalid_value(describe(*current_), expected);
        return static_cast<std::int64_t>(v);
    }
    if (current_->is_number_integer()) {
        auto v = current_->get<std::int64_t>();
        if (v < min || v > max) fail_invalid_value(describe(*current_), expected);
        return v;
    }
    fail_invalid_type(describe(*current_), expected);
}

// Only reports the kind; whether true or false, nothing moves.
bool ValueReader::read_null() { return current_->is_null(); }

nlohmann::json ValueReader::read_any() { return *current_; }

// Points current_ at each element in turn for the callback, then restores the array, so nested
// reads see their own element.
void ValueReader::read_seq(std::string_view expected, const std::function<void()>& element) {
    if (!current_->is_array()) fail_invalid_type(describe(*current_), expected);
    const nlohmann::json* outer = current_;
    for (const auto& item : *outer) {
        current_ = &item;
        element();
    }
    current_ = outer;
}

// Members are visited in the object's stored key order, which is sorted for nlohmann::json.
void ValueReader::read_map(std::string_view expected, const std::function<void(const std::string&)>& member) {
    if (!current_->is_object()) fail_invalid_type(describe(*current_), expected);
    const nlohmann::json* outer = current_;
    for (auto it = outer->begin(); it != outer->end(); ++it) {
        current_ = &it.value();
        member(it.key());
    }
    current_ = outer;
}

// finish runs once after every member has been visited, so it can check for what is missing.
void ValueReader::read_struct(std::string_view expected, const std::function<void(const std::string&)>& member,
                              const std::function<void()>& finish) {
    read_map(expected, member);
    finish();
}

// Accepts "Name" or {"Name": null}. With variants [A, B], {"A":null} gives 0, while {"A":1} fails
// expecting unit.
std::size_t ValueReader::read_unit_variant(std::span<const std::string_view> variants) {
    if (current_->is_string()) {
        const auto& name = current_->get_ref<const std::string&>();
        auto k = find_variant(variants, name);
        if (!k) fail_unknown_variant(name, variants);
        return *k;
    }
    if (current_->is_object()) {
        // An object with zero keys or with two keys is refused before any name is looked up.
        if (current_->size() != 1) fail_invalid_value("map", "map with a single key");
        auto it = current_->begin();
        auto k = find_variant(variants, it.key());
        if (!k) fail_unknown_variant(it.key(), variants);
        if (!it.value().is_null()) fail_invalid_type(describe(it.value()), "unit");
        return *k;
    }
    fail_invalid_type(describe(*current_), "string or map");
}

// ---------------------------------------------------------------------------
// TextReader: the scanner

std::optional<unsigned char> TextReader::peek() const {
    if (i_ >= s_.size()) return std::nullopt;
    return static_cast<unsigned char>(s_[i_]);
}

// 0 stands for end of input, so digit and sign tests fail there without a separate bounds check.
int TextReader::peek_or_nul() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : 0; }

// Skips only the four JSON white-space bytes, and returns the next byte without consuming it.
std::optional<unsigned char> TextReader::skip_space() {
    while (i_ < s_.size()) {
        char c = s_[i_];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
        ++i_;
    }
    return peek();
}

Position TextReader::position_of(std::size_t index) const {
    std::string_view before = s_.substr(0, index);
    auto nl = before.rfind('\n');
    std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    auto lines = static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
    return Position{1 + lines, index - line_start};
}

// Where reading stopped: just after the last byte consumed.
Position TextReader::position() const { return position_of(i_); }
// The byte about to be read, when the fault lies in it.
Position TextReader::peek_position() const { return position_of(std::min(i_ + 1, s_.size())); }

// fail places the error just after the consumed bytes; fail_at_peek places it one byte further, on
// the offending byte.
void TextReader::fail(std::string message) const { throw ReadError(std::move(message), position()); }
void TextReader::fail_at_peek(std::string message) const { throw ReadError(std::move(message), peek_position()); }

// Each array or object opened adds a level. The 129th nested level fails before its bracket is
// consumed.
void TextReader::enter() {
    if (++depth_ > max_depth) fail_at_peek("recursion limit exceeded");
}

// Gets past the colon of the member whose value is read next, and any white
// space; gives the first byte of the value.
unsigned char TextReader::begin_value() {
    // read_object and read_unit_variant set this after a key, so whichever typed read comes next
    // first finds the colon.
    if (pending_colon_) {
        pending_colon_ = false;
        auto c = skip_space();
        if (!c) fail_at_peek("EOF while parsing an object");
        if (*c != ':') fail_at_peek("expected `:`");
        eat();
    }
    auto c = skip_space();
    if (!c) fail_at_peek("EOF while parsing a value");
    return *c;
}

// Matches the rest of a keyword after its first letter was eaten. "nul" at the end fails as EOF,
// "nulx" as expected ident.
void TextReader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (i_ >= s_.size()) fail("EOF while parsing a value");
        char c = s_[i_++];
        if (c != expected) fail("expected ident");
    }
}

TextReader::Number TextReader::parse_number() {
    if (peek_or_nul() == '-') {
        eat();
        return parse_integer(false);
    }
    return parse_integer(true);
}

TextReader::Number TextReader::parse_integer(bool positive) {
    // start includes the minus sign, because the float tail reconverts the whole lexeme from
    // start.
    const std::size_t start = positive ? i_ : i_ - 1;
    if (i_ >= s_.size()) fail("invalid number");
    int c = static_cast<unsigned char>(s_[i_++]);
    // A leading zero may not be followed by a digit, so "01" fails on the 1, while "0" and "0.5"
    // pass.
    if (c == '0') {
        if (is_digit(peek_or_nul())) fail_at_peek("invalid number");
    } else if (c >= '1' && c <= '9') {
        while (is_digit(peek_or_nul())) eat();
    } else {
        fail("invalid number");
    }
    int next = peek_or_nul();
    if (next == '.' || next == 'e' || next == 'E') return parse_float_tail(positive, start);

    // Only the unsigned digits are converted; at least one digit was read, so the conversion's
    // only failure is overflow.
    std::string_view digits = s_.substr(positive ? start : start + 1, i_ - (positive ? start : start + 1));
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    (void)ptr;
    // For example, 18446744073709551616 (2^64) overflows 64 bits and comes back as a double.
    if (ec == std::errc::result_out_of_range) {
        // Beyond 64 bits: the number reads as a floating-point one.
        return parse_float_tail(positive, start);
    }
    if (positive) return Number{Number::unsigned_int, magnitude, 0, 0};
    // -0 and magnitudes beyond the signed range read as floating point.
    if (magnitude == 0 || magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
        return Number{Number::floating, 0, 0, -static_cast<double>(magnitude)};
    // 0 - magnitude wraps in unsigned arithmetic, so the cast yields the negative value; magnitude
    // 2^63 becomes INT64_MIN.
    return Number{Number::signed_int, 0, static_cast<std::int64_t>(0 - magnitude), 0};
}

// Continues after the integer digits with an optional fraction and exponent, then converts the
// whole lexeme from start, sign included.
TextReader::Number TextReader::parse_float_tail(bool positive, std::size_t start) {
    (void)positive;
    if (peek_or_nul() == '.') {
        eat();
        if (!is_digit(peek_or_nul())) {
            // A non-digit after the point is an invalid number; nothing at all after it is EOF.
            if (peek()) fail_at_peek("invalid number");
            fail_at_peek("EOF while parsing a value");
        }
        while (is_digit(peek_or_nul())) eat();
    }
    if (peek_or_nul() == 'e' || peek_or_nul() == 'E') {
        eat();
        if (peek_or_nul() == '+' || peek_or_nul() == '-') eat();
        if (i_ >= s_.size()) fail("EOF while parsing a value");
        // An exponent needs at least one digit: "1e" fails as EOF, "1ex" as invalid number.
        if (!is_digit(static_cast<unsigned char>(s_[i_++]))) fail("invalid number");
        while (is_digit(peek_or_nul())) eat();
    }
    double value = 0;
    std::string_view lexeme = s_.substr(start, i_ - start);
    auto [ptr, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), value);
    (void)ptr;
    // 1e-400 reads as 0.0 and -1e-400 as -0.0, while 1e400 is refused.
    if (ec == std::errc::result_out_of_range) {
        // Underflow reads as zero; overflow is refused.
        bool negative_exponent = false;
        auto e = lexeme.find_first_of("eE");
        if (e != std::string_view::npos && e + 1 < lexeme.size() && lexeme[e + 1] == '-') negative_exponent = true;
        if (!negative_exponent) fail("number out of range");
        value = lexeme.front() == '-' ? -0.0 : 0.0;
    } else if (ec != std::errc()) {
        fail("invalid number");
    }
    if (std::isinf(value)) fail("number out of range");
    return Number{Number::floating, 0, 0, value};
}

// Reads four hex digits, most significant first, so "00e9" gives 0xE9. A negative digit means the
// byte is not hex.
std::uint32_t TextReader::parse_hex4() {
    std::uint32_t value = 0;
    for (int k = 0; k < 4; ++k) {
        if (i_ >= s_.size()) fail("EOF while parsing a string");
        const int digit = hex_digit(s_[i_++]);
        if (digit < 0) fail("invalid escape");
        value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    return value;
}

// After the opening quote: the string's text, up to and past its closing
// quote.
std::string TextReader::parse_string_body() {
    std::string out;
    while (true) {
        if (i_ >= s_.size()) fail("EOF while parsing a string");
        auto c = static_cast<unsigned char>(s_[i_++]);
        // Plain bytes, non-ASCII included, are copied as they are.
        if (c == '"') return out;
        if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
        if (c != '\\') {
            out += static_cast<char>(c);
            continue;
        }
        if (i_ >= s_.size()) fail("EOF while parsing a string");
        char e = s_[i_++];
        if (auto plain = short_escape(e)) {
            out += *plain;
            continue;
        }
        switch (e) {
            case 'u': {
                std::uint32_t cp = parse_hex4();
                // A low surrogate with no high one before it is refused.
                if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    for (char want : {'\\', 'u'}) {
                        if (i_ >= s_.size()) fail("EOF while parsing a string");
                        if (s_[i_++] != want) fail("lone leading surrogate in hex escape");
                    }
                    std::uint32_t low = parse_hex4();
                    if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            default: fail("invalid escape");
        }
    }
}

// The value at hand is of the wrong kind: consume it as far as it can be
// described and fail with "invalid type". Scalars are read whole (so the
// position lies after them); a bracket is not consumed.
void TextReader::fail_here_invalid_type(std::string_view expected) {
    unsigned char c = begin_value();
    std::string found;
    switch (c) {
        case 'n':
            eat();
            parse_ident("ull");
            found = "null";
            break;
        case 't':
            eat();
            parse_ident("rue");
            found = "boolean `true`";
            break;
        case 'f':
            eat();
            parse_ident("alse");
            found = "boolean `false`";
            break;
        case '"':
            eat();
            found = describe_string(parse_string_body());
            break;
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default:
            if (c == '-' || is_digit(c)) {
                Number n = parse_number();
                if (n.kind == Number::unsigned_int)
                    found = fmt::format("integer `{}`", n.u);
                else if (n.kind == Number::signed_int)
                    found = fmt::format("integer `{}`", n.i);
                else
                    found = describe_float(n.f);
                break;
            }
            // Any other byte cannot start a JSON value.
            fail_at_peek("expected value");
    }
    // The position lies after the scalar, so finding 123 where a string is expected reports the
    // column just after the 3.
    throw ReadError(fmt::format("invalid type: {}, expected {}", found, expected), position());
}

// ---------------------------------------------------------------------------
// TextReader: typed reads

bool TextReader::read_bool() {
    unsigned char c = begin_value();
    if (c == 't') {
        eat();
        parse_ident("rue");
        return true;
    }
    if (c == 'f') {
        eat();
        parse_ident("alse");
        return false;
    }
    fail_here_invalid_type("a boolean");
}

std::string TextReader::read_string(std::string_view expected) {
    if (begin_value() != '"') fail_here_invalid_type(expected);
    eat();
    return parse_string_body();
}

std::uint64_t TextReader::read_unsigned(std::uint64_t max, std::string_view expected) {
    unsigned char c = begin_value();
    // The first byte is checked before parsing, so a string or a literal is reported as invalid
    // type rather than invalid number.
    if (c != '-' && !is_digit(c)) fail_here_invalid_type(expected);
    Number n = parse_number();
    switch (n.kind) {
        case Number::unsigned_int:
            // Range errors stand after the number, since fail uses the consumed position.
            if (n.u > max) fail(fmt::format("invalid value: integer `{}`, expected {}", n.u, expected));
            return n.u;
        case Number::signed_int:
            if (n.i < 0 || static_cast<std::uint64_t>(n.i) > max)
                fail(fmt::format("invalid value: integer `{}`, expected {}", n.i, expected));
            return static_cast<std::uint64_t>(n.i);
        case Number::floating: break;
    }
    // A number with a fraction or an exponent, or one beyond 64 bits, is a type error. For
    // example, 1.0 gives "invalid type: floating point `1.0`".
    fail(fmt::format("invalid type: {}, expected {}", describe_float(n.f), expected));
}

std::int64_t TextReader::read_signed(std::int64_t min, std::int64_t max, std::string_view expected) {
    unsigned char c = begin_value();
    if (c != '-' && !is_digit(c)) fail_here_invalid_type(expected);
    Number n = parse_number();
    switch (n.kind) {
        case Number::unsigned_int:
            if (max < 0 || n.u > static_cast<std::uint64_t>(max))
                fail(fmt::format("invalid value: integer `{}`, expected {}", n.u, expected));
            return static_cast<std::int64_t>(n.u);
        case Number::signed_int:
            if (n.i < min || n.i > max) fail(fmt::format("invalid value: integer `{}`, expected {}", n.i, expected));
            return n.i;
        case Number::floating: break;
    }
    fail(fmt::format("invalid type: {}, expected {}", describe_float(n.f), expected));
}

bool TextReader::read_null() {
    // Anything not starting with n is left unread for the caller, though a pending colon has
    // already been consumed.
    if (begin_value() != 'n') return false;
    eat();
    parse_ident("ull");
    return true;
}

nlohmann::json TextReader::read_any() {
    // skip finds the value's extent and bounds its depth before nlohmann parses that slice.
    begin_value();
    const std::size_t start = i_;
    skip();
    return nlohmann::json::parse(s_.substr(start, i_ - start));
}

// Reads and discards one value of any kind, checking its syntax. Containers recurse through
// read_seq and read_object, so max_depth applies here as well.
void TextReader::skip() {
    unsigned char c = begin_value();
    switch (c) {
        case 'n':
            eat();
            parse_ident("ull");
            return;
        case 't':
            eat();
            parse_ident("rue");
            return;
        case 'f':
            eat();
            parse_ident("alse");
            return;
        case '"':
            eat();
            parse_string_body();
            return;
        case '[': read_seq("any value", [this] { skip(); }); return;
        case '{':
            read_object(
                "any value", [this](const std::string&) { skip(); }, nullptr);
            return;
        default:
            if (c == '-' || is_digit(c)) {
                parse_number();
                return;
            }
            fail_at_peek("expected value");
    }
}

void TextReader::read_seq(std::string_view expected, const std::function<void()>& element) {
    if (begin_value() != '[') fail_here_invalid_type(expected);
    enter();
    eat();
    try {
        // first tells whether a comma must come before the next element.
        bool first = true;
        while (true) {
            auto c = skip_space();
            // A closing bracket right after '[' or after an element ends the list; after a comma
            // it fails below as a trailing comma.
            if (c == ']') break;
            if (c == ',' && !first) {
                eat();
                c = skip_space();
            } else if (c && first) {
                first = false;
            } else if (c) {
                fail_at_peek("expected `,` or `]`");
            } else {
                fail_at_peek("EOF while parsing a list");
            }
            // For example, "[1,]" fails here.
            if (c == ']') fail_at_peek("trailing comma");
            if (!c) fail_at_peek("EOF while parsing a value");
            // The callback must read exactly one value; the loop then expects a comma or ']'.
            element();
        }
    } catch (ReadError& e) {
        // An error without a position, such as one from the fail_ helpers in a callback, is placed
        // after the list's closing bracket when that comes next, else at the current byte. Errors
        // that already carry a position pass through unchanged, so the innermost placement wins.
        if (!e.position()) {
            if (skip_space() == ']') eat();
            e.set_position(position());
        }
        throw;
    }
    // The depth drops before the closing bracket is consumed.
    leave();
    eat();  // the ']'
}

void TextReader::read_object(std::string_view expected, const std::function<void(const std::string&)>& member,
                             const std::function<void()>* finish) {
    // finish is null for plain maps, which have no record checks.
    if (begin_value() != '{') fail_here_invalid_type(expected);
    enter();
    eat();
    try {
        bool first = true;
        while (true) {
            auto c = skip_space();
            if (c == '}') break;
            if (c == ',' && !first) {
                eat();
                c = skip_space();
            } else if (c && first) {
                first = false;
            } else if (c) {
                fail_at_peek("expected `,` or `}`");
            } else {
                fail_at_peek("EOF while parsing an object");
            }
            if (c == '}') fail_at_peek("trailing comma");
            if (!c) fail_at_peek("EOF while parsing a value");
            // Keys are read here rather than by the callback, and pending_colon_ routes the
            // callback's first read through the colon.
            if (c != '"') fail_at_peek("key must be a string");
            eat();
            std::string key = parse_string_body();
            pending_colon_ = true;
            member(key);
        }
        if (finish) {
            // A record's own checks (missing fields) stand after its closing
            // brace, as the reader has then seen the whole object.
            eat();
            leave();
            try {
                (*finish)();
            } catch (ReadError& e) {
                // An error from finish without a position lands just after the '}'.
                if (!e.position()) e.set_position(position());
                throw;
            }
            return;
        }
    } catch (ReadError& e) {
        // As in read_seq: an error without a position lands after a '}' that comes next, else at
        // the current byte.
        if (!e.position()) {
            if (skip_space() == '}') eat();
            e.set_position(position());
        }
        throw;
    }
    leave();
    eat();  // the '}'
}

void TextReader::read_map(std::string_view expected, const std::function<void(const std::string&)>& member) {
    read_object(expected, member, nullptr);
}

void TextReader::read_struct(std::string_view expected, const std::function<void(const std::string&)>& member,
                             const std::function<void()>& finish) {
    // A record given as an array of its values by position is refused.
    if (begin_value() == '[') throw ReadError(fmt::format("invalid type: sequence, expected {}", expected), position());
    // finish is passed by address, so read_object runs it after the closing brace.
    read_object(expected, member, &finish);
}

// An unknown name throws with the position just after the name's closing quote.
std::size_t TextReader::read_variant_name(std::span<const std::string_view> variants) {
    if (begin_value() != '"') fail_here_invalid_type("variant identifier");
    eat();
    std::string name = parse_string_body();
    auto k = find_variant(variants, name);
    if (!k) {
        try {
            fail_unknown_variant(name, variants);
        } catch (ReadError& e) {
            e.set_position(position());
            throw;
        }
    }
    return *k;
}

// The object form opens one level and must hold exactly one key whose value is null.
std::size_t TextReader::read_unit_variant(std::span<const std::string_view> variants) {
    unsigned char c = begin_value();
    if (c == '"') return read_variant_name(variants);
    // The value is neither a string nor an object.
    if (c != '{') fail_at_peek("expected value");
    enter();
    eat();
    std::size_t k = read_variant_name(variants);
    // The name was read as a key, so the colon is pending before the null.
    pending_colon_ = true;
    unsigned char v = begin_value();
    if (v != 'n') fail_here_invalid_type("unit");
    eat();
    parse_ident("ull");
    auto close = skip_space();
    if (!close) fail("EOF while parsing an object");
    // A second member, as in {"A":null,"B":null}, fails here at the comma.
    if (*close != '}') fail("expected value");
    eat();
    leave();
    return k;
}

// Clears pending_colon_ so that no colon is sought, then allows only white space. For example, "1
// 2" fails with trailing characters at the 2.
void TextReader::end() {
    pending_colon_ = false;
    if (skip_space()) fail_at_peek("trailing characters");
}

}  // namespace corvid::json
