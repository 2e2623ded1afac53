#pragma once

// The text of a message's member values as a record carries them: compact
// (whitespace between tokens left out), cut to a budget, or as a JSON
// string.

#include <cstddef>
#include <string>
#include <string_view>

#include "capture/json_scanner.h"

namespace corvid::sidecar::records {

// A value's compact text, stopping once `budget` bytes are out (never inside
// a UTF-8 character); the budget is lowered by what went out.
std::string compact_text(const Span& v, std::size_t& budget);
// A value's whole compact text.
std::string compact_text(const Span& v);

// Appends a value's compact text as a JSON string. The text is valid JSON,
// so only quotes and backslashes need escaping: its strings hold no raw
// control characters and its whitespace is left out.
void append_as_string(std::string& out, const Span& v, std::size_t& budget);

// Appends a message's own text as a JSON string. Being JSON (or the start
// of it), it holds no control characters but the whitespace between its
// tokens.
void append_raw_as_string(std::string& out, std::string_view text);

// The text of a string value.
std::string string_value(const Span& s);

// A text as a JSON string; bytes that are not UTF-8 are replaced.
std::string json_text(const std::string& s);

// A double as a parsed record writes it: the shortest text that reads back
// as the same number, and always with a fraction or an exponent.
void append_number(std::string& out, double v);

}  // namespace corvid::sidecar::records
