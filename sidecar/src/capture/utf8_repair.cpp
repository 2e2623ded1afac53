#include "capture/utf8_repair.h"

#include <algorithm>

#include "common/json_reader.h"
#include "common/text.h"

namespace corvid::sidecar::records {

namespace {

using corvid::json::hex_digit;

// The length of the well-formed UTF-8 character of more than one byte that
// `s` starts with; 0 when it starts with none.
std::size_t utf8_length(std::string_view s) {
    if (s.empty() || static_cast<unsigned char>(s[0]) < 0x80) return 0;
    return common::utf8_sequence_length(s, 0);
}

}  // namespace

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

}  // namespace corvid::sidecar::records
