/*
 * Turns bytes into Server-Sent Events one line at a time. feed first replays what a stop left in
 * rest_, then hands take the new bytes. take cuts lines, keeping an unfinished one in line_, and
 * line_done builds event_ and data_ until a blank line delivers them. Passing either size bound
 * sets too_large_ for good.
 */
#include "client/sse.h"

namespace corvid::sidecar {

bool SseReader::feed(std::string_view bytes, const OnEvent& on) {
    // Once an event was too large, the stream is abandoned and every later call stops at once.
    if (too_large_) return true;
    if (!rest_.empty()) {
        // rest_ is moved out first because take may assign to rest_ the part of `held` that
        // follows a new stop. If that happens, the new bytes go after it, in order.
        std::string held = std::move(rest_);
        rest_.clear();
        if (take(held, on)) {
            rest_.append(bytes);
            return true;
        }
    }
    return take(bytes, on);
}

bool SseReader::take(std::string_view bytes, const OnEvent& on) {
    while (!bytes.empty()) {
        const auto nl = bytes.find('\n');
        // Only the new bytes are searched for '\n', never line_, so each byte is scanned once.
        const std::string_view piece = bytes.substr(0, nl);
        // The line's size with what came now is checked before it is kept.
        if (line_.size() + piece.size() > max_event_) return give_up();
        if (nl == std::string_view::npos) {
            line_.append(piece);
            return false;
        }
        bytes.remove_prefix(nl + 1);
        bool stop = false;
        // A line lying wholly within `bytes` is passed without copying.
        if (line_.empty()) {
            stop = line_done(piece, on);
        } else {
            line_.append(piece);
            std::string line = std::move(line_);
            line_.clear();
            stop = line_done(line, on, &line);
        }
        if (too_large_) return true;
        if (stop) {
            rest_.assign(bytes);
            return true;
        }
    }
    return false;
}

bool SseReader::line_done(std::string_view line, const OnEvent& on, std::string* owned) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
        const bool had = has_data_;
        // The fields are reset before `on` runs, and an event without any data line is dropped.
        std::string event = event_.empty() ? std::string("message") : std::move(event_);
        std::string data = std::move(data_);
        event_.clear();
        data_.clear();
        has_data_ = false;
        return had && on(event, data);
    }
    if (line.front() == ':') return false;  // a comment (a keep-alive)
    auto colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "data") {
        if (data_.size() + (has_data_ ? 1 : 0) + value.size() > max_event_) return give_up();
        if (!has_data_ && owned) {
            // An event's first data line, long enough to have been kept:
            // it becomes the data without a copy.
            const std::size_t from = static_cast<std::size_t>(value.data() - owned->data());
            // Cuts the buffer to exactly the value: the field name, the colon and any trailing
            // '\r' all go.
            owned->resize(from + value.size());
            owned->erase(0, from);
            data_ = std::move(*owned);
        } else {
            if (has_data_) data_ += '\n';
            data_.append(value);
        }
        has_data_ = true;
    } else if (field == "event") {
        event_.assign(value);
    }
    return false;
}

bool SseReader::give_up() {
    too_large_ = true;
    // Fresh empty strings replace the buffers, so their bytes are given up rather than kept.
    line_ = std::string();
    data_ = std::string();
    rest_ = std::string();
    return true;
}

}  // namespace corvid::sidecar
