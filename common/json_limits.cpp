/*
 * Counts bracket depth in a single pass over raw text and skips string contents, so deep nesting
 * is refused before any parser builds a value.
 */
#include "common/json_limits.h"

namespace corvid::json {

bool nested_too_deep(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const char c = *p++;
        if (c == '"') {
            // To the closing quote; an escape takes the character after it.
            while (p < end && *p != '"') {
                // A backslash that is the last byte is stepped over alone, so p never passes end.
                if (*p == '\\' && end - p > 1) ++p;
                ++p;
            }
            if (p < end) ++p;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

}  // namespace corvid::json
