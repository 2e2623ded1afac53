#pragma once

// Follows the text of one message as it streams past, without keeping it,
// and keeps the members a record names the message by: the `id` and
// `method` of its top-level object (the last of each, while it is short).
// A relay that keeps only the first bytes of a message too large to be
// held learns them from it wherever they stand: a serializer may well write
// a huge result before the id.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvid::sidecar::records {

class EnvelopeWatch {
public:
    // The message's next bytes.
    void feed(std::string_view text);

    // The members seen whole, as the text of one JSON object ("{}" when
    // none). Only as well formed as the message was.
    std::string members() const;

private:
    // Where the watch stands in the top-level object, outside nested values.
    enum class Expect { key, colon, value, after_value };

    void structural(char c);
    void take(std::string_view bytes);
    void member_ends();

    std::size_t depth_ = 0;
    bool done_ = false;  // the top-level value ended, or is no object
    bool in_string_ = false;
    bool escape_ = false;
    bool in_key_ = false;
    Expect expect_ = Expect::key;
    std::string key_;
    bool capturing_ = false;
    std::string value_;
    std::string id_, method_;
};

}  // namespace corvid::sidecar::records
