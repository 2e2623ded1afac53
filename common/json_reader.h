#pragma once

// A strict, typed JSON reader with exact error texts.
//
// Records are read field by field through the `Reader` interface, which has
// two sources: JSON text (a file such as config.json), where every error ends
// with " at line {} column {}", and an already parsed nlohmann::json value (a
// command argument), where errors carry no position. A record reader is
// written once against `Reader` and works for both.
//
// The texts follow one scheme throughout:
//   "invalid type: {found}, expected {what}"   (wrong JSON kind)
//   "invalid value: {found}, expected {what}"  (right kind, out of range)
//   "missing field `{}`", "duplicate field `{}`",
//   "unknown variant `{}`, expected one of `a`, `b`, `c`"
// where {found} is null, boolean `true`, integer `5`, floating point `1.5`,
// string "text", sequence or map.
//
// nlohmann::json stays the document type and the writer; it cannot be the
// reader because it merges duplicate keys and has texts of its own.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace corvid::json {

struct Position {
    std::size_t line = 0;    // from 1
    std::size_t column = 0;  // bytes within the line
};

// A reading failure. Thrown inside a read and turned into a Result text by
// read_text / read_value; record readers may throw it themselves (through
// the helpers below) and the text source then adds where it stopped.
class ReadError : public std::runtime_error {
public:
    explicit ReadError(std::string message) : std::runtime_error(message), message_(std::move(message)) {}
    ReadError(std::string message, Position at)
        : std::runtime_error(message), message_(std::move(message)), position_(at) {}

    const std::string& message() const { return message_; }
    const std::optional<Position>& position() const { return position_; }
    void set_position(Position at) { position_ = at; }
    // The message, with " at line {} column {}" when it has a position.
    std::string text() const;

private:
    std::string message_;
    std::optional<Position> position_;
};

[[noreturn]] void fail_invalid_type(std::string_view found, std::string_view expected);
[[noreturn]] void fail_invalid_value(std::string_view found, std::string_view expected);
[[noreturn]] void fail_missing_field(std::string_view field);
[[noreturn]] void fail_duplicate_field(std::string_view field);
[[noreturn]] void fail_unknown_variant(std::string_view found, std::span<const std::string_view> variants);

// How a JSON value is named in the first braces of a type or value error.
std::string describe(const nlohmann::json& value);
std::string describe_float(double value);
std::string describe_string(std::string_view text);

// One source of JSON values. Each read consumes exactly one value; a read of
// the wrong kind throws ReadError.
class Reader {
public:
    virtual ~Reader() = default;

    virtual bool read_bool() = 0;
    virtual std::string read_string(std::string_view expected = "a string") = 0;
    // An integer in [0, max]; a negative or larger one is an invalid value,
    // a fraction or any other kind an invalid type.
    virtual std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected) = 0;
    virtual std::int64_t read_signed(std::int64_t min, std::int64_t max, std::string_view expected) = 0;
    // When the next value is null: consumes it and gives true. Otherwise
    // consumes nothing and gives false.
    virtual bool read_null() = 0;
    // Any JSON value, unchanged.
    virtual nlohmann::json read_any() = 0;
    // Consumes one value of any kind (it must still be well-formed).
    virtual void skip() = 0;

    // An array: `element` is called once per element and must read it.
    virtual void read_seq(std::string_view expected, const std::function<void()>& element) = 0;
    // An object read as a map: `member` gets each key in the order the keys
    // stand and must read its value. A repeated key is passed again.
    virtual void read_map(std::string_view expected, const std::function<void(const std::string&)>& member) = 0;
    // An object read as a record ("struct Name"): like read_map, then
    // `finish` runs once every member has been read (the place to report
    // missing fields). An array is refused as the wrong type.
    virtual void read_struct(std::string_view expected, const std::function<void(const std::string&)>& member,
                             const std::function<void()>& finish) = 0;
    // One of `variants`, given as its name or as an object with that single
    // key and a null value; gives the variant's index.
    virtual std::size_t read_unit_variant(std::span<const std::string_view> variants) = 0;
};

// Reads a parsed JSON value. Objects are visited in the value's own key
// order. Errors carry no position.
class ValueReader final : public Reader {
public:
    explicit ValueReader(const nlohmann::json& value) : current_(&value) {}

    bool read_bool() override;
    std::string read_string(std::string_view expected = "a string") override;
    std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected) override;
    std::int64_t read_signed(std::int64_t min, std::int64_t max, std::string_view expected) override;
    bool read_null() override;
    nlohmann::json read_any() override;
    void skip() override {}
    void read_seq(std::string_view expected, const std::function<void()>& element) override;
    void read_map(std::string_view expected, const std::function<void(const std::string&)>& member) override;
    void read_struct(std::string_view expected, const std::function<void(const std::string&)>& member,
                     const std::function<void()>& finish) override;
    std::size_t read_unit_variant(std::span<const std::string_view> variants) override;

private:
    const nlohmann::json* current_;
};

// Reads JSON text (valid UTF-8 is the caller's to check). Errors carry the
// line and column at which reading stopped.
class TextReader final : public Reader {
public:
    explicit TextReader(std::string_view text) : s_(text) {}

    bool read_bool() override;
    std::string read_string(std::string_view expected = "a string") override;
    std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected) override;
    std::int64_t read_signed(std::int64_t min, std::int64_t max, std::string_view expected) override;
    bool read_null() override;
    nlohmann::json read_any() override;
    void skip() override;
    void read_seq(std::string_view expected, const std::function<void()>& element) override;
    void read_map(std::string_view expected, const std::function<void(const std::string&)>& member) override;
    void read_struct(std::string_view expected, const std::function<void(const std::string&)>& member,
                     const std::function<void()>& finish) override;
    std::size_t read_unit_variant(std::span<const std::string_view> variants) override;

    // After the top-level value: only white space may follow.
    void end();
    Position position() const;

private:
    struct Number {
        enum Kind { unsigned_int, signed_int, floating } kind;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double f = 0;
    };

    std::optional<unsigned char> peek() const;
    std::optional<unsigned char> skip_space();
    int peek_or_nul() const;
    void eat() { ++i_; }
    Position position_of(std::size_t index) const;
    Position peek_position() const;
    [[noreturn]] void fail(std::string message) const;
    [[noreturn]] void fail_at_peek(std::string message) const;
    [[noreturn]] void fail_here_invalid_type(std::string_view expected);

    unsigned char begin_value();
    void parse_ident(std::string_view rest);
    Number parse_number();
    Number parse_integer(bool positive);
    Number parse_float_tail(bool positive, std::size_t start);
    std::string parse_string_body();
    std::uint32_t parse_hex4();
    void enter();
    void leave() { --depth_; }
    void read_object(std::string_view expected, const std::function<void(const std::string&)>& member,
                     const std::function<void()>* finish);
    std::size_t read_variant_name(std::span<const std::string_view> variants);

    std::string_view s_;
    std::size_t i_ = 0;
    bool pending_colon_ = false;
    int depth_ = 0;
};

// Reads a whole JSON text with `read`, then checks that nothing but white
// space follows. Errors are "{message} at line {} column {}".
template <class T, class F>
Result<T> read_text(std::string_view text, F&& read) {
    TextReader reader(text);
    try {
        T value = read(static_cast<Reader&>(reader));
        reader.end();
        return value;
    } catch (ReadError& e) {
        if (!e.position()) e.set_position(reader.position());
        return make_error(e.text());
    }
}

// Reads a parsed value with `read`. Errors carry no position.
template <class T, class F>
Result<T> read_value(const nlohmann::json& value, F&& read) {
    ValueReader reader(value);
    try {
        return read(static_cast<Reader&>(reader));
    } catch (ReadError& e) {
        return make_error(e.message());
    }
}

// Typed helpers with the usual "expected" words.
inline bool read_bool(Reader& r) { return r.read_bool(); }
inline std::string read_string(Reader& r) { return r.read_string("a string"); }
inline std::uint16_t read_u16(Reader& r) { return static_cast<std::uint16_t>(r.read_unsigned(0xFFFF, "u16")); }
inline std::uint32_t read_u32(Reader& r) { return static_cast<std::uint32_t>(r.read_unsigned(0xFFFFFFFFu, "u32")); }
inline std::int64_t read_i64(Reader& r) {
    return r.read_signed(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), "i64");
}
std::vector<std::string> read_string_list(Reader& r);

// Null means absent; anything else is read by `read`.
template <class F>
auto read_optional(Reader& r, F&& read) -> std::optional<decltype(read(r))> {
    if (r.read_null()) return std::nullopt;
    return read(r);
}
inline std::optional<std::string> read_optional_string(Reader& r) { return read_optional(r, read_string); }

// The bookkeeping of one record's fields: which were seen (a second sight
// is "duplicate field"), and which required ones are still missing.
class FieldSet {
public:
    // Marks the field as seen; throws when it was seen already.
    void take(std::string_view field);
    bool seen(std::string_view field) const;
    // Throws "missing field" for the first of `fields` not seen.
    void require(std::initializer_list<std::string_view> fields) const;

private:
    std::vector<std::string> seen_;
};

// UTF-8 for the code point `cp` (at most U+10FFFF), appended to `out`.
void append_utf8(std::string& out, std::uint32_t cp);

// What a one-letter escape of a JSON string (\" \\ \/ \b \f \n \r \t)
// stands for; nothing for any other letter, `u` included.
inline std::optional<char> short_escape(char letter) {
    switch (letter) {
        case '"': return '"';
        case '\\': return '\\';
        case '/': return '/';
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: return std::nullopt;
    }
}

// The value of the hexadecimal digit `c`; -1 for any other character.
inline int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace corvid::json
