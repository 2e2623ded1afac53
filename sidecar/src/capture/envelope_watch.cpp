/*
 * Follows JSON text fed in pieces with a small state machine, tracking only the top-level object's
 * members and copying the raw text of its `id` and `method` values. `feed` skips string contents
 * in bulk and hands every other byte to `structural`, which steps through key, colon, value and
 * the comma or brace after it. `take` appends bytes to the key or the captured value, each
 * bounded, and `member_ends` stores a value when its member closes. Feeding stops once the
 * top-level value ends.
 */
#include "capture/envelope_watch.h"

#include <cstring>

namespace corvid::sidecar::records {

namespace {

// Longer keys are none of those watched for, longer values are not kept.
constexpr std::size_t key_limit = 16;
constexpr std::size_t value_limit = 1024;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool opens_or_closes(char c) { return c == '"' || c == '{' || c == '}' || c == '[' || c == ']'; }

// Keeps at most limit+1 bytes: with limit 16 and 10 held, 20 more bytes add 7 (size 17), and later
// appends add nothing.
void append_within(std::string& to, std::string_view bytes, std::size_t limit) {
    // One byte past the limit shows that it was passed.
    if (to.size() <= limit) to.append(bytes.substr(0, limit + 1 - to.size()));
}

}  // namespace

void EnvelopeWatch::feed(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end && !done_) {
        if (in_string_) {
            if (escape_) {
                escape_ = false;
                take({p, 1});
                ++p;
                continue;
            }
            // The bulk of a large message is inside strings: up to the next
            // quote or backslash at once.
            const char* stop = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
            if (!stop) stop = end;
            // The backslash is sought only before the quote found, so the earlier of the two ends
            // the run; an escaped quote is taken as the byte after a backslash and never closes
            // the string.
            if (const void* b = std::memchr(p, '\\', static_cast<std::size_t>(stop - p)))
                stop = static_cast<const char*>(b);
            take({p, static_cast<std::size_t>(stop - p)});
            p = stop;
            if (p == end) break;
            if (*p == '\\') {
                take({p, 1});
                escape_ = true;
            } else {
                in_string_ = false;
                // A key's closing quote stays out of `key_`, so it compares with "id" as written;
                // a value's quote is kept.
                if (in_key_) {
                    in_key_ = false;
                    expect_ = Expect::colon;
                } else {
                    take({p, 1});
                }
            }
            ++p;
            continue;
        }
        // Inside a nested value that is not captured, only quotes and brackets change state; a
        // quote still enters string mode, so brackets inside strings are not counted.
        if (depth_ > 1 && !capturing_) {
            while (p < end && !opens_or_closes(*p)) ++p;
            if (p == end) break;
        }
        structural(*p);
        ++p;
    }
}

void EnvelopeWatch::structural(char c) {
    if (depth_ == 0) {
        if (is_space(c)) return;
        if (c == '{')
            depth_ = 1;
        else
            done_ = true;
        return;
    }
    if (depth_ == 1) {
        switch (expect_) {
            case Expect::key:
                if (c == '"') {
                    in_string_ = true;
                    in_key_ = true;
                    key_.clear();
                } else if (c == '}') {
                    done_ = true;
                }
                return;
            case Expect::colon:
                if (c == ':') expect_ = Expect::value;
                return;
            case Expect::value:
                if (is_space(c)) return;
                // Chosen at the value's first non-space byte; a key over 16 bytes holds 17 and
                // never matches.
                capturing_ = key_ == "id" || key_ == "method";
                value_.clear();
                expect_ = Expect::after_value;
                break;
            case Expect::after_value:
                // Any other byte here continues a number or literal, or is a space, and is
                // captured; trailing spaces are trimmed later.
                if (c == ',' || c == '}') {
                    member_ends();
                    expect_ = Expect::key;
                    done_ = c == '}';
                    return;
                }
                break;
        }
    }
    // A byte of a member's value, at any depth.
    take({&c, 1});
    if (c == '"')
        in_string_ = true;
    else if (c == '{' || c == '[')
        ++depth_;
    else if ((c == '}' || c == ']') && depth_ > 1)
        --depth_;
}

void EnvelopeWatch::take(std::string_view bytes) {
    if (in_key_)
        append_within(key_, bytes, key_limit);
    else if (capturing_)
        append_within(value_, bytes, value_limit);
}

void EnvelopeWatch::member_ends() {
    // A value that reached limit+1 bytes is dropped, leaving any earlier `id` or `method` as it
    // was.
    if (capturing_ && value_.size() <= value_limit) {
        while (!value_.empty() && is_space(value_.back())) value_.pop_back();
        (key_ == "id" ? id_ : method_) = value_;
    }
    capturing_ = false;
    value_.clear();
}

// Values are raw JSON text, inserted as they stand: `7` and `"ping"` give
// {"id":7,"method":"ping"}.
std::string EnvelopeWatch::members() const {
    std::string out = "{";
    if (!id_.empty()) out += "\"id\":" + id_;
    if (!method_.empty()) out += std::string(id_.empty() ? "" : ",") + "\"method\":" + method_;
    return out + "}";
}

}  // namespace corvid::sidecar::records
