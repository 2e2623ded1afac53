/*
 * Reads one JSON line fed in pieces of any size and keeps two things: its first keep_ bytes, and
 * an outline that copies the line byte for byte, except that a string, array or member object
 * whose outline grows past large_value is replaced by null. While reading, it follows the brackets
 * and records each message (the top object, or each object of a top array): where it begins and
 * ends in the line, and the range of any params, result or error value left out. Once the top
 * value closes, messages() reads the outline with the strict scanner. For each message with
 * something left out, it takes that message, or what head_ holds of it, back from head_. A byte
 * that breaks JSON, or an outline or nesting past outline_limit, ends the following for good.
 */
#include "capture/long_line.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "capture/utf8_repair.h"

namespace corvid::sidecar {

namespace {

using records::Message;
using records::Span;

// `text` without a UTF-8 character that its end cuts short.
std::string_view without_broken_end(std::string_view text) {
    const std::size_t n = text.size();
    std::size_t back = 0;
    while (back < 3 && back < n && (static_cast<unsigned char>(text[n - 1 - back]) & 0xC0) == 0x80) ++back;
    if (back == n) return text;
    const auto lead = static_cast<unsigned char>(text[n - 1 - back]);
    const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return len > back + 1 ? text.substr(0, n - 1 - back) : text;
}

// The messages of a whole text, read as it stands or with its characters
// repaired into `repaired`.
bool read_whole(std::string_view text, std::string& repaired, std::vector<Message>& out, bool& was_repaired) {
    was_repaired = false;
    // A failed scan may already have pushed messages, hence the clear before the repaired try.
    if (records::scan_messages(text, out)) return true;
    out.clear();
    if (!records::repair_characters(text, repaired) || !records::scan_messages(repaired, out)) return false;
    was_repaired = true;
    return true;
}

}  // namespace

void LongLine::add(std::string_view bytes) {
    // head_ fills up to keep_ bytes and then stays as it is, whatever later pieces hold.
    if (head_.size() < keep_) head_.append(bytes.substr(0, keep_ - head_.size()));
    const std::size_t n = bytes.size();
    for (std::size_t i = 0; i < n && !bad_ && !too_intricate_; ++i) {
        // While a value is left out, bytes inside its strings reach neither the outline nor a key,
        // so only a quote, backslash or control byte needs step; an escape's second byte still
        // goes through step so that escape_ is cleared.
        if (leaving_out_ && in_string_ && !escape_) {
            // The bulk of a large value: only its string's end matters.
            while (i < n) {
                const auto u = static_cast<unsigned char>(bytes[i]);
                if (u == '"' || u == '\\' || u < 0x20) break;
                ++i;
            }
            if (i == n) break;
        }
        // pos_ is the byte's offset in the whole line, across pieces; the message and value ranges
        // are made of it.
        pos_ = size_ + i;
        step(bytes[i]);
    }
    size_ += n;
}

void LongLine::step(char c) {
    const auto u = static_cast<unsigned char>(c);
    const bool was_leaving_out = leaving_out_;
    if (in_string_) {
        if (escape_) {
            escape_ = false;
        } else if (c == '\\') {
            escape_ = true;
        } else if (c == '"') {
            in_string_ = false;
            if (key_open_) {
                key_open_ = false;
                member_ = member_of_key();
                // A payload key given again drops what an earlier one left out, so the last one
                // counts, as in the scanner.
                if (message_ && member_ != other) seen_[*message_].left_out[member_].reset();
                level_[stack_.size()] = Expect::colon;
            } else if (value_open_ && stack_.size() == value_depth_) {
                close_value();
            }
        } else if (u < 0x20) {
            bad_ = true;
            return;
        }
        if (in_string_ && key_open_) {
            // A key past 64 bytes is not matched at all: member_of_key gives other for it.
            if (key_.size() < 64)
                key_ += c;
            else
                key_usable_ = false;
        }
    } else if (records::is_space(c)) {
    } else if (u < 0x20) {
        bad_ = true;
        return;
    } else {
        token(c);
        if (bad_) return;
    }
    // Bytes of a value being left out, including the one that closes it, stay out: the null
    // written in its place stands for the whole value.
    if (was_leaving_out) return;
    outline_ += c;
    // Counted in outline bytes from the value's start: once past large_value, what was copied of
    // it gives way to null.
    if (leaving_out_ == false && value_open_ && outline_.size() - value_outline_begin_ > large_value) {
        outline_.resize(value_outline_begin_);
        outline_ += "null";
        leaving_out_ = true;
    }
    if (outline_.size() > outline_limit) too_intricate_ = true;
}

// A character outside strings and whitespace. Only the brackets, and the
// punctuation of the messages' own members, are followed here: the outline's
// reader checks the rest.
void LongLine::token(char c) {
    const std::size_t depth = stack_.size();
    if (depth == 0) {
        if (top_done_ || (c != '{' && c != '[')) {
            bad_ = true;
            return;
        }
        top_ = c;
    }
    // The top array's elements, and the members of each message.
    const bool followed = depth == 1 || (depth == 2 && top_ == '[' && stack_[1] == '{');
    if (followed) {
        Expect& next = level_[depth];
        if (c == ':') {
            next = Expect::value;
            return;
        }
        if (c == ',') {
            next = stack_.back() == '{' ? Expect::key : Expect::value;
            return;
        }
        // A quote where a key is due starts a key; the key's closing quote then sets this level to
        // expect a colon.
        if (c == '"' && next == Expect::key) {
            in_string_ = true;
            key_open_ = true;
            key_.clear();
            key_usable_ = true;
            return;
        }
        if (next == Expect::value && c != '}' && c != ']') {
            next = Expect::comma;
            // An object in the top array is a message, not a value to leave out.
            const bool member = stack_.back() == '{';
            // Numbers and words are never left out. open_value runs before the bracket is pushed,
            // so value_depth_ is the depth the value closes back to.
            if (c == '"' || c == '[' || (c == '{' && member)) {
                open_value();
                value_member_ = member ? member_ : other;
                value_message_ = member ? message_ : std::nullopt;
            }
        }
    }
    switch (c) {
        case '"': in_string_ = true; return;
        case '{':
        case '[':
            // The top object, or an object element of a top array, begins a message; its index in
            // seen_ follows the order the scanner gives.
            if (c == '{' && (depth == 0 || (depth == 1 && top_ == '['))) {
                message_ = seen_.size();
                seen_.push_back({});
                seen_.back().begin = pos_;
            }
            // Each open bracket is kept: a line that only opens them would
            // be kept whole.
            if (stack_.size() >= outline_limit) {
                too_intricate_ = true;
                return;
            }
            stack_ += c;
            if (stack_.size() <= 2) level_[stack_.size()] = c == '{' ? Expect::key : Expect::value;
            return;
        case '}':
        case ']':
            if (stack_.empty() || stack_.back() != (c == '}' ? '{' : '[')) {
                bad_ = true;
                return;
            }
            stack_.pop_back();
            // The message ends when its brace brings the stack back to the message's own level.
            if (c == '}' && message_ && (stack_.empty() || (stack_.size() == 1 && top_ == '['))) {
                seen_[*message_].end = pos_ + 1;
                message_.reset();
            }
            if (value_open_ && stack_.size() == value_depth_) close_value();
            if (stack_.empty()) top_done_ = true;
            return;
        default: return;
    }
}

void LongLine::open_value() {
    value_open_ = true;
    leaving_out_ = false;
    value_depth_ = stack_.size();
    value_begin_ = pos_;
    value_outline_begin_ = outline_.size();
}

void LongLine::close_value() {
    value_open_ = false;
    if (value_message_) {
        Seen& seen = seen_[*value_message_];
        if (value_member_ != other) {
            auto& slot = seen.left_out[value_member_];
            if (leaving_out_)
                slot = std::pair{value_begin_, pos_ + 1};
            else
                slot.reset();
        }
        // Set for any left-out value of the message, even one outside the three payload members,
        // so that the whole message is taken back from head_.
        if (leaving_out_) seen.any_left_out = true;
    }
    leaving_out_ = false;
}

LongLine::Member LongLine::member_of_key() const {
    if (!key_usable_) return other;
    std::string_view name = key_;
    std::string decoded;
    if (key_.find('\\') != std::string::npos) {
        auto j = nlohmann::json::parse("\"" + key_ + "\"", nullptr, false);
        if (!j.is_string()) return other;
        decoded = j.get<std::string>();
        name = decoded;
    }
    if (name == "params") return params;
    if (name == "result") return result;
    if (name == "error") return error;
    return other;
}

// True only while a top value has begun and not closed, and nothing has stopped the reading.
bool LongLine::unfinished() const { return !bad_ && !too_intricate_ && top_ != 0 && !top_done_; }

Span LongLine::kept(std::size_t begin, std::size_t end, bool& repaired) {
    Span span;
    span.spaced = true;  // compacted when it goes into a record
    // A range wholly past head_ gives an empty span, found but with no bytes, at the end of head_.
    if (begin >= head_.size()) {
        span.begin = span.end = head_.data() + head_.size();
        return span;
    }
    std::string_view text(head_.data() + begin, std::min(end, head_.size()) - begin);
    // A range that head_ cuts may end inside a character, which is trimmed before repair.
    if (end > head_.size()) text = without_broken_end(text);
    std::string fixed;
    // When repair_characters gives true, the span points at the repaired copy kept in pieces_, and
    // the message counts as repaired.
    if (records::repair_characters(text, fixed)) {
        pieces_.push_back(std::move(fixed));
        text = pieces_.back();
        repaired = true;
    }
    span.begin = text.data();
    span.end = text.data() + text.size();
    return span;
}

bool LongLine::messages(std::vector<LongMessage>& out) {
    if (bad_ || too_intricate_ || !top_done_) return false;
    std::vector<Message> found;
    bool outline_repaired = false;
    // The counts must match because messages of the outline and entries of seen_ are paired by
    // index.
    if (!read_whole(outline_, repaired_outline_, found, outline_repaired) || found.size() != seen_.size()) return false;
    for (std::size_t i = 0; i < found.size(); ++i) {
        LongMessage m{found[i], false, outline_repaired};
        const Seen& seen = seen_[i];
        // A message with something left out that still ends inside head_ is read again from head_,
        // so that its values are whole.
        if (seen.any_left_out && seen.end <= head_.size()) {
            // Kept whole: read as it stands.
            pieces_.emplace_back();
            std::vector<Message> whole;
            const std::string_view text(head_.data() + seen.begin, seen.end - seen.begin);
            if (!read_whole(text, pieces_.back(), whole, m.repaired) || whole.size() != 1) return false;
            m.message = whole[0];
        } else if (seen.any_left_out) {
            m.cut = true;
            m.message.self = kept(seen.begin, seen.end, m.repaired);
            Span* payload[3] = {&m.message.params, &m.message.result, &m.message.error};
            for (int k = 0; k < 3; ++k) {
                if (seen.left_out[k]) *payload[k] = kept(seen.left_out[k]->first, seen.left_out[k]->second, m.repaired);
            }
        }
        out.push_back(m);
    }
    return true;
}

// Starts over with the same keep_; spans handed out before point into the old buffers.
void LongLine::clear() { *this = LongLine(keep_); }

}  // namespace corvid::sidecar
