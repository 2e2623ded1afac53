/*
 * Checks and repairs UTF-8 a sequence at a time. lead gives the length and the allowed range of
 * the second byte for each first byte. sequence_length accepts only a complete well-formed
 * sequence, and invalid_length decides how many bytes of a bad one a single U+FFFD covers. The
 * public scans step by sequence_length. trim_white_space decodes with decode_at, which assumes
 * valid input, while the ASCII trims and case helpers work byte by byte.
 */
#include "common/text.h"

namespace corvid::common {
namespace {

// What a lead byte allows, from the table of well-formed byte sequences in
// the Unicode standard: the sequence's length (0: no lead byte), and the
// range of the byte after it (the others are all 80..BF).
struct Lead {
    std::size_t length;
    unsigned char lo = 0x80, hi = 0xBF;
};

// The narrowed second-byte ranges exclude overlongs (E0 needs A0..BF, F0 needs 90..BF), surrogates
// (ED stops at 9F) and values past U+10FFFF (F4 stops at 8F). C0, C1, F5..FF and a continuation
// byte in lead position all give 0.
Lead lead(unsigned char b0) {
    if (b0 < 0x80) return {1};
    if (b0 >= 0xC2 && b0 <= 0xDF) return {2};
    if (b0 == 0xE0) return {3, 0xA0};
    if (b0 == 0xED) return {3, 0x80, 0x9F};
    if (b0 >= 0xE1 && b0 <= 0xEF) return {3};
    if (b0 == 0xF0) return {4, 0x90};
    if (b0 == 0xF4) return {4, 0x80, 0x8F};
    if (b0 >= 0xF1 && b0 <= 0xF3) return {4};
    return {0};
}

// Length of the well-formed sequence starting at s[i], or 0 if ill-formed.
std::size_t sequence_length(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const Lead l = lead(byte(i));
    // A length of 1 (ASCII) or 0 (no valid lead) is final without looking further.
    if (l.length <= 1) return l.length;
    // A sequence cut off at the end is checked before any byte past the end is read.
    if (i + l.length > s.size()) return 0;
    if (byte(i + 1) < l.lo || byte(i + 1) > l.hi) return 0;
    for (std::size_t k = 2; k < l.length; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    return l.length;
}

// How many bytes of an ill-formed sequence one U+FFFD replaces: the maximal
// prefix of a well-formed sequence, at least one byte.
std::size_t invalid_length(std::string_view s, std::size_t i) {
    const Lead l = lead(static_cast<unsigned char>(s[i]));
    if (l.length <= 1) return 1;
    std::size_t k = 1;
    for (; k < l.length && i + k < s.size(); ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char lo = k == 1 ? l.lo : 0x80, hi = k == 1 ? l.hi : 0xBF;
        if (b < lo || b > hi) break;
    }
    return k;
}

}  // namespace

// An offset at or past the end gives 0 rather than reading out of range.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at) {
    return at < bytes.size() ? sequence_length(bytes, at) : 0;
}

// Gives the offset of the first bad sequence's lead byte; empty input gives npos.
std::size_t first_invalid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t n = sequence_length(bytes, i);
        if (n == 0) return i;
        i += n;
    }
    return std::string_view::npos;
}

bool utf8_valid(std::string_view bytes) { return first_invalid_utf8(bytes) == std::string_view::npos; }

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    // This is only a starting size: each bad stretch becomes three bytes, so the output can be
    // longer than the input.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t n = sequence_length(bytes, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += invalid_length(bytes, i);
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

// A bad byte counts as one character and moves the scan on by one byte. Because sequence_length
// never passes the end, i stays within the text; max_chars 0 gives an empty string.
std::string cut_chars(std::string_view text, std::size_t max_chars) {
    std::size_t i = 0, chars = 0;
    while (i < text.size() && chars < max_chars) {
        std::size_t n = sequence_length(text, i);
        i += n == 0 ? 1 : n;
        ++chars;
    }
    return std::string(text.substr(0, i));
}

namespace {

// The code point of the UTF-8 sequence starting at `i`, and its length.
// The text is valid UTF-8.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    // Continuation bytes are not checked. Masking with 0x3F strips both the 10 marker and any sign
    // extension from char.
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        len = 1;
        return b;
    }
    if (b < 0xE0) {
        len = 2;
        return ((b & 0x1F) << 6) | (s[i + 1] & 0x3F);
    }
    if (b < 0xF0) {
        len = 3;
        return ((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
    }
    len = 4;
    return ((b & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
}

// Unicode White_Space. The byte-order mark is not among them.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

// From the front it decodes forward. From the back it steps over continuation bytes (10xxxxxx) to
// the lead, never going below begin. For a trailing E3 80 80 it moves back two bytes to E3,
// decodes U+3000 and moves end there.
std::string_view trim_white_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t len = 0;
        if (!is_white_space(decode_at(s, begin, len))) break;
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t len = 0;
        if (!is_white_space(decode_at(s, start, len))) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

namespace {

// Trims byte by byte. The predicates match only ASCII bytes, so a multibyte sequence is never
// split.
template <class IsSpace>
std::string_view trim_bytes(std::string_view s, IsSpace is_space) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string_view trim_ascii_space(std::string_view text) {
    return trim_bytes(text,
                      [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; });
}

std::string_view trim_blanks(std::string_view text) {
    return trim_bytes(text, [](char c) { return c == ' ' || c == '\t'; });
}

// Only A..Z change; every other byte is left alone whatever the locale, unlike tolower.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// An empty prefix matches any text.
bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

}  // namespace corvid::common
