#pragma once

// A line too long to be kept whole (LineSplitter's bound). What its records
// need is taken as the line passes, in bounded memory: its first bytes, and
// its outline, the line with every large member value of its messages
// replaced by null. The outline is read by the strict scanner; a large
// value's record text comes from the first bytes, cut where they end.

#include <array>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/json_scanner.h"

namespace corvid::sidecar {

// One message of a long line, its spans in the line's own buffers.
struct LongMessage {
    records::Message message;
    bool cut = false;       // part of it was past the bytes kept
    bool repaired = false;  // characters that were not text were replaced
};

class LongLine {
public:
    // Keeps the first `keep` bytes of the line.
    explicit LongLine(std::size_t keep) : keep_(keep) {}

    // The line's next bytes.
    void add(std::string_view bytes);
    std::size_t size() const { return size_; }

    // The messages of the whole line, in order. False when the line is no
    // JSON text, as far as its outline shows, or its outline was too large
    // to keep (too_intricate).
    bool messages(std::vector<LongMessage>& out);
    // Its outline went past its bound: the line is not read.
    bool too_intricate() const { return too_intricate_; }
    // Whether the line is the start of a JSON object or array that ends too
    // soon.
    bool unfinished() const;

    // Ready for the next line.
    void clear();

    // A member value over this many bytes is left out of the outline, and
    // the outline holds at most outline_limit bytes.
    static constexpr std::size_t large_value = 64u << 10;
    static constexpr std::size_t outline_limit = 4u << 20;

private:
    enum class Expect : char { value, key, colon, comma };
    enum Member { params, result, error, other };
    struct Seen {
        std::size_t begin = 0, end = 0;  // in the line
        // Where each payload member's last value was, when it was left out.
        std::array<std::optional<std::pair<std::size_t, std::size_t>>, 3> left_out;
        bool any_left_out = false;
    };

    void step(char c);
    void token(char c);
    void open_value();
    void close_value();
    Member member_of_key() const;
    // The kept bytes from `begin` to `end` (or as far as they go), as a span;
    // repaired into a buffer of their own where they need it.
    records::Span kept(std::size_t begin, std::size_t end, bool& repaired);

    std::size_t keep_;
    std::string head_;
    std::size_t size_ = 0;
    std::size_t pos_ = 0;  // of the byte being read

    // The reading of the outline.
    bool bad_ = false;
    bool too_intricate_ = false;
    char top_ = 0;
    bool top_done_ = false;
    bool in_string_ = false;
    bool escape_ = false;
    std::string stack_;      // the open brackets
    Expect level_[3] = {};   // what comes next at depths 1 and 2
    bool key_open_ = false;  // reading a member name of a message
    std::string key_;
    bool key_usable_ = true;  // short, and read whole
    Member member_ = other;

    // The member value being read, when it may be left out.
    bool value_open_ = false;
    bool leaving_out_ = false;
    std::size_t value_depth_ = 0;
    std::size_t value_begin_ = 0;
    std::size_t value_outline_begin_ = 0;
    Member value_member_ = other;
    std::optional<std::size_t> value_message_;

    std::string outline_;
    std::vector<Seen> seen_;              // one per message
    std::optional<std::size_t> message_;  // the one being read
    std::string repaired_outline_;
    std::deque<std::string> pieces_;  // repaired kept bytes
};

// The text of one message (or batch) kept for its records as it passes by,
// in pieces: whole while it is within `whole_limit` bytes, past that only
// what a LongLine keeps of it. A stdio line and an HTTP body are kept so.
class RecordedText {
public:
    RecordedText(std::size_t whole_limit, std::size_t keep) : whole_limit_(whole_limit), keep_(keep) {}

    void add(std::string_view bytes) {
        size_ += bytes.size();
        if (long_) {
            long_->add(bytes);
        } else if (whole_.size() + bytes.size() > whole_limit_) {
            // From here on only what the records need is kept.
            long_ = std::make_unique<LongLine>(keep_);
            long_->add(whole_);
            long_->add(bytes);
            // Given back: assigning an empty string would keep the buffer.
            std::string().swap(whole_);
        } else {
            // Grown to the bound at once once it is large: doubling again
            // would hold the old copy and the new one both.
            if (whole_.size() + bytes.size() > whole_.capacity() && whole_.capacity() >= (std::size_t{4} << 20))
                whole_.reserve(whole_limit_);
            whole_.append(bytes);
        }
    }
    // The text is known to go past the bound (its length was told before
    // it): nothing of it is kept whole. Before its first bytes.
    void past_bound() {
        if (!long_ && size_ == 0) long_ = std::make_unique<LongLine>(keep_);
    }
    std::size_t size() const { return size_; }
    // About the bytes held for it.
    std::size_t kept() const { return long_ ? keep_ : whole_.capacity(); }
    bool is_long() const { return long_ != nullptr; }
    // The text, when it is kept whole.
    std::string& whole() { return whole_; }
    // What is kept of it, when it went past the bound.
    LongLine& long_line() { return *long_; }
    std::unique_ptr<LongLine> take_long() { return std::move(long_); }

    // Ready for the next text (the room of a whole one is kept for it).
    void clear() {
        whole_.clear();
        long_.reset();
        size_ = 0;
    }

private:
    std::size_t whole_limit_;
    std::size_t keep_;
    std::size_t size_ = 0;
    std::string whole_;
    std::unique_ptr<LongLine> long_;
};

}  // namespace corvid::sidecar
