/*
 * Parses a server-sent event stream line by line as its bytes arrive, and passes nearly everything
 * straight on through out_. feed splits the input at CR or LF. take sends each piece either to the
 * field name, which is held in name_ until its colon, or to value. line_ends closes the line, and
 * closes the event on a blank one. Data values collect in data_ up to keep_ bytes, with the
 * overflow going through the EnvelopeWatch, and event_ends hands data_ to on_data_.
 */
#include "capture/sse_relay.h"

#include <cstring>

#include "capture/proxy_rules.h"

namespace corvid::sidecar {

namespace {

// Longer names are no field we know; longer event names and endpoint
// lines are none we rewrite.
constexpr std::size_t name_limit = 16;
constexpr std::size_t event_name_limit = 64;
constexpr std::size_t endpoint_line_limit = 64u << 10;

// Where the line that `s` begins ends: at its first CR or LF, else at its end.
std::size_t line_end(std::string_view s) {
    const void* lf = std::memchr(s.data(), '\n', s.size());
    const std::size_t n = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - s.data()) : s.size();
    // CR is looked for only before the first LF, so in "a\r\nb" the line ends at 1 and the LF is
    // consumed later through after_cr_.
    const void* cr = std::memchr(s.data(), '\r', n);
    return cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - s.data()) : n;
}

}  // namespace

std::string_view SseRelay::feed(std::string_view in) {
    out_.clear();
    while (!in.empty()) {
        // An LF right after a CR line end, from this call or the previous one, completes that CRLF
        // instead of ending an empty line.
        if (after_cr_) {
            after_cr_ = false;
            if (in.front() == '\n') {
                out_ += '\n';
                in.remove_prefix(1);
                continue;
            }
        }
        const std::size_t n = line_end(in);
        take(in.substr(0, n));
        if (n == in.size()) break;
        line_ends();
        out_ += in[n];
        after_cr_ = in[n] == '\r';
        in.remove_prefix(n + 1);
    }
    return out_;
}

std::string SseRelay::finish() {
    // A name still waiting, or an unfinished endpoint line, goes back as it came, unrewritten.
    std::string rest = part_ == Part::name ? std::move(name_) : holding_ ? std::move(held_) : std::string();
    name_.clear();
    held_.clear();
    holding_ = false;
    part_ = Part::name;
    if (data_.size > 0) event_ends();
    return rest;
}

// Part of a line, without its end.
void SseRelay::take(std::string_view run) {
    if (run.empty()) return;
    line_empty_ = false;
    if (part_ == Part::name) {
        const auto colon = run.find(':');
        const std::string_view name = run.substr(0, colon);
        // name_ may already hold bytes of the name from earlier feeds. Once the total passes 16,
        // the name and the run are flushed, colon included, and the line's value is ignored.
        if (name_.size() + name.size() > name_limit) {
            // No field we know: the line goes on as it comes.
            out_ += name_;
            out_.append(run);
            name_.clear();
            part_ = Part::other;
            return;
        }
        name_.append(name);
        if (colon == std::string_view::npos) return;
        name_ends(true);
        run.remove_prefix(colon + 1);
    }
    value(run);
}

// The line's field name has come whole, with its colon or at the line's end.
void SseRelay::name_ends(bool colon) {
    part_ = name_ == "data" ? Part::data : name_ == "event" ? Part::event : Part::other;
    if (part_ == Part::data) {
        if (has_data_) add_data("\n");
        has_data_ = true;
    } else if (part_ == Part::event) {
        event_.clear();
    }
    if (part_ == Part::data && colon && event_ == "endpoint") {
        holding_ = true;
        held_ = name_ + ":";
        held_value_ = held_.size();
    } else {
        out_ += name_;
        if (colon) out_ += ':';
    }
    name_.clear();
    value_fresh_ = true;
}

// Bytes of the line's value.
void SseRelay::value(std::string_view run) {
    if (run.empty()) return;
    std::string_view v = run;
    if (value_fresh_) {
        value_fresh_ = false;
        if (v.front() == ' ') {
            v.remove_prefix(1);
            // The space is dropped from the data but stays in held_, so the value's start moves
            // past it.
            if (holding_) ++held_value_;
        }
    }
    if (part_ == Part::data) add_data(v);
    // event_ grows to at most 65 bytes, one past the limit, so a longer name can never equal
    // "endpoint".
    if (part_ == Part::event && event_.size() <= event_name_limit)
        event_.append(v.substr(0, event_name_limit + 1 - event_.size()));
    if (!holding_) {
        out_.append(run);
        return;
    }
    held_.append(run);
    if (held_.size() > endpoint_line_limit) {
        out_ += held_;
        held_.clear();
        holding_ = false;
    }
}

void SseRelay::line_ends() {
    if (part_ == Part::name) {
        if (line_empty_) {
            // A blank line: the event is complete.
            if (has_data_) event_ends();
            has_data_ = false;
            event_.clear();
        } else {
            // A line without a colon names a field with an empty value.
            name_ends(false);
        }
    }
    if (holding_) {
        // A changed value goes out behind a fresh "data: " prefix. An unchanged one keeps its own
        // bytes, e.g. "data:/messages?s=1".
        const std::string_view was = std::string_view(held_).substr(held_value_);
        std::string rewritten = rewrite_endpoint(was, up_, proxy_origin_);
        if (rewritten != was)
            out_ += "data: " + rewritten;
        else
            out_ += held_;
        held_.clear();
        holding_ = false;
    }
    part_ = Part::name;
    line_empty_ = true;
    value_fresh_ = false;
}

void SseRelay::forget() {
    // If the current event has no data line yet, nothing is given up and the flag stays off.
    if (!has_data_ && data_.size == 0) return;
    forgetting_ = true;
    data_.text = std::string();
    data_.members.clear();
    watching_ = false;
    watch_ = {};
}

void SseRelay::add_data(std::string_view bytes) {
    data_.size += bytes.size();
    if (forgetting_) return;
    // Room left under keep_: with keep_ 40 and 30 bytes kept, 10 more are appended and the rest
    // overflows.
    const std::size_t room = keep_ > data_.text.size() ? keep_ - data_.text.size() : 0;
    if (bytes.size() <= room) {
        data_.text.append(bytes);
        return;
    }
    data_.text.append(bytes.substr(0, room));
    // On the first overflow the watch is also fed the kept prefix, so it sees the data from its
    // start.
    if (!watching_) {
        watching_ = true;
        watch_.feed(data_.text);
    }
    watch_.feed(bytes.substr(room));
}

void SseRelay::event_ends() {
    if (watching_) data_.members = watch_.members();
    data_.given_up = forgetting_;
    data_.endpoint = event_ == "endpoint";
    on_data_(std::move(data_));
    // The reset clears forgetting_, so the next event is kept again.
    data_ = {};
    watching_ = false;
    forgetting_ = false;
    watch_ = {};
}

}  // namespace corvid::sidecar
