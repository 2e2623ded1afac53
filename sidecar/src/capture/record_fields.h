#pragma once

// The fields of a record, defined once for both of its forms: the document
// (RecordDocument) and the JSON text written straight from the message
// (RecordText). They come in the order of their names, which is the order
// a document's text has them, so both forms give the same text.

#include <cstddef>
#include <cstdint>

#include "capture/json_scanner.h"
#include "capture/record.h"
#include "store/trace_store.h"

namespace corvid::sidecar::records {

// The tags a record carries from its capture.
enum class Tag { client, server_name, session_id, transport };

// What a record says about how its message was taken down.
struct Taken {
    bool repaired = false;          // characters that were not text were replaced
    std::size_t budget = SIZE_MAX;  // bytes of payload the record may carry
    std::size_t cut_from = 0;       // the message's size, when its payload or own text was cut
    std::size_t raw_size = 0;       // bytes of the message's own text the record carries
};

// How a record takes its message down: a payload larger than the record may
// carry is cut, and so is an own text over record_raw_limit.
Taken taken_for(const Message& m, Kind kind, std::size_t message_size, bool repaired);

// Puts the record's fields into `f`, one of the two forms.
template <class Form>
void put_fields(Form& f, const Message& m, Kind kind, const char* direction, double ts, Taken& t) {
    const bool request = kind == Kind::request;
    const Span* none = nullptr;
    f.raw(raw_key, m.self.view().substr(0, t.raw_size));
    f.tag("client", Tag::client);
    f.word("direction", direction);
    f.member_text("error_json", request ? none : &m.error, t.budget);
    f.method("method", request ? &m.method : none);
    f.msg_id("msg_id", m.id);
    f.member_text("params_json", request ? &m.params : none, t.budget);
    if (t.repaired) f.flag(repaired_key);
    f.null("req_id");
    f.member_text("result_json", request ? none : &m.result, t.budget);
    f.tag("server_name", Tag::server_name);
    f.tag("session_id", Tag::session_id);
    f.tag("transport", Tag::transport);
    if (t.cut_from) f.count(truncated_key, t.cut_from);
    f.number("ts", ts);
}

}  // namespace corvid::sidecar::records
