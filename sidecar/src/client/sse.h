#pragma once

// Reads Server-Sent Events as their bytes come: each event's name ("message"
// when it has none) and its data lines joined with "\n". Each byte is looked
// at once, and an event is bounded by itself, not by the stream before it.

#include <functional>
#include <string>
#include <string_view>

namespace corvid::sidecar {

class SseReader {
public:
    // Called with each complete event that has data; true stops the reading.
    using OnEvent = std::function<bool(std::string_view event, std::string_view data)>;

    // An event's data, or a line still without its end, may be at most
    // `max_event` bytes long.
    explicit SseReader(std::size_t max_event) : max_event_(max_event) {}

    // Adds bytes; true once `on` said so (the bytes after that event stay
    // for the next call), or once an event grew past its bound.
    bool feed(std::string_view bytes, const OnEvent& on);

    // The stream held an event larger than the bound: it is read no further.
    bool too_large() const { return too_large_; }

private:
    // Takes `bytes` up to the end of an event that `on` stops at; what
    // follows it is kept in rest_.
    bool take(std::string_view bytes, const OnEvent& on);
    // A whole line, without its end; true when `on` stops. `owned`: the
    // string that holds `line`, which may be taken.
    bool line_done(std::string_view line, const OnEvent& on, std::string* owned = nullptr);
    bool give_up();

    std::size_t max_event_;
    std::string line_;  // the line still without its end
    std::string rest_;  // what came after the event the reading stopped at
    std::string event_, data_;
    bool has_data_ = false;
    bool too_large_ = false;
};

}  // namespace corvid::sidecar
