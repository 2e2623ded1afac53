#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "capture/envelope_watch.h"
#include "capture/record.h"
#include "net/upstream.h"

namespace corvid::sidecar {

// One event's data as the relay kept it for its record: whole, or, past
// what a record can hold, its first bytes.
struct SseData {
    std::string text;
    std::size_t size = 0;   // the data's whole size
    std::string members;    // when cut: the message's id and method (records::EnvelopeWatch)
    bool given_up = false;  // its record was given up (SseRelay::forget): nothing was kept
    bool endpoint = false;  // an `endpoint` event: the transport's own, no message
    bool cut() const { return size > text.size(); }
};

// Passes an event stream on as its bytes come, rewriting an absolute
// `endpoint` URL, and hands over each event's data for its record. Lines
// end with LF, CRLF or CR. Whatever the stream holds, the relay keeps
// only a few bytes of a line besides the data it keeps for the record
// (`keep` bytes of an event at most): an endpoint line, held until its end
// to be rewritten, is passed on as it stands once it is longer than a URL
// can be.
class SseRelay {
public:
    using OnData = std::function<void(SseData&&)>;

    SseRelay(const net::Upstream& up, std::string proxy_origin, OnData on_data, std::size_t keep = record_raw_limit)
        : up_(up), proxy_origin_(std::move(proxy_origin)), on_data_(std::move(on_data)), keep_(keep) {}

    // The bytes to pass on for `in`, valid until the next call: all of it
    // but what waits for the rest of its line (a field's name, an endpoint
    // line).
    std::string_view feed(std::string_view in);

    // The end of the stream: what still waits is given back, and an event
    // whose blank line never came is handed over still.
    std::string finish();

    // The bytes kept of the event under way.
    std::size_t kept() const { return data_.text.size(); }
    // Gives up the record of the event under way: what was kept of it goes,
    // and nothing more of it is kept; it is handed over marked given_up,
    // with its whole size, when it ends.
    void forget();

private:
    // Which field the line is (once its name has come).
    enum class Part { name, data, event, other };

    void take(std::string_view run);
    void name_ends(bool colon);
    void value(std::string_view run);
    void line_ends();
    void add_data(std::string_view bytes);
    void event_ends();

    const net::Upstream& up_;
    std::string proxy_origin_;
    OnData on_data_;
    std::size_t keep_;

    std::string out_;  // what feed gives back
    Part part_ = Part::name;
    std::string name_;            // the line's field name so far, held back
    bool line_empty_ = true;      // nothing of the line has come yet
    bool value_fresh_ = false;    // the value's first byte comes next (a space there is not part of it)
    bool after_cr_ = false;       // the last line ended with CR: an LF next belongs to it
    bool holding_ = false;        // an endpoint event's data line, held back to be rewritten
    std::string held_;            // its bytes so far
    std::size_t held_value_ = 0;  // where its value starts in them

    std::string event_;
    SseData data_;
    bool has_data_ = false;
    bool watching_ = false;    // data_ was cut: the rest goes past the watch
    bool forgetting_ = false;  // the event under way keeps nothing
    records::EnvelopeWatch watch_;
};

}  // namespace corvid::sidecar
