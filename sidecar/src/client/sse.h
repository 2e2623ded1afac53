#pragma once

// Reads Server-Sent Events as their bytes come: each event's name ("message"
// when it has none) and its data lines joined with "\n".

#include <functional>
#include <string>
#include <string_view>

namespace corvid::sidecar {

class SseReader {
public:
    // Called with each complete event that has data; true stops the reading.
    using OnEvent = std::function<bool(std::string_view event, std::string_view data)>;

    // Adds bytes; true once `on` said so (the bytes after that event stay
    // for the next call).
    bool feed(std::string_view bytes, const OnEvent& on);

private:
    std::string buf_, event_, data_;
    bool has_data_ = false;
};

}  // namespace corvid::sidecar
