#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvid::common {

// FNV-1a of the bytes: a file name from a path, the same in every build of
// both programs. `basis` is the standard one unless a name already in use
// was made with another.
inline constexpr std::uint64_t fnv1a_basis = 14695981039346656037ull;
inline std::uint64_t fnv1a(std::string_view bytes, std::uint64_t basis = fnv1a_basis) {
    std::uint64_t h = basis;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates).
bool utf8_valid(std::string_view bytes);

// The length of the well-formed UTF-8 sequence at `bytes[at]` (1 for ASCII),
// or 0 when the bytes there are ill-formed or cut short.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at);

// Where the bytes stop being well-formed UTF-8, or npos.
std::size_t first_invalid_utf8(std::string_view bytes);

// The bytes as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The first `max_chars` Unicode scalar values of valid UTF-8 text.
std::string cut_chars(std::string_view text, std::size_t max_chars);

// Valid UTF-8 text without the Unicode white space (White_Space) at
// either end.
std::string_view trim_white_space(std::string_view text);

// The text without the ASCII white space of C's isspace (space, \t, \n,
// \v, \f, \r) at either end.
std::string_view trim_ascii_space(std::string_view text);

// The text without spaces and tabs at either end: HTTP's optional white
// space around a header's value and the items of a list.
std::string_view trim_blanks(std::string_view text);

// The byte with an ASCII capital letter made small; every other byte, UTF-8
// included, as it is. Protocol text (schemes, hosts, header names, media
// types) compares this way, whatever the program's locale.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);

// The same text when ASCII letters are compared without their case.
bool ascii_iequals(std::string_view a, std::string_view b);

// `text` starts with `prefix`, ASCII letters compared without their case.
bool ascii_istarts_with(std::string_view text, std::string_view prefix);

}  // namespace corvid::common
