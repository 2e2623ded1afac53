#include "capture/record_fields.h"

namespace corvid::sidecar::records {

namespace {

// How much of a message's own text its record carries: all of it, or, when
// it is over record_raw_limit, as much as fits without cutting a UTF-8
// character (which marks the record as cut, like a cut payload).
std::size_t raw_cut(std::string_view raw, std::size_t& cut_from, std::size_t message_size) {
    if (raw.size() <= record_raw_limit) return raw.size();
    cut_from = message_size;
    std::size_t n = record_raw_limit;
    while (n > 0 && (static_cast<unsigned char>(raw[n]) & 0xC0) == 0x80) --n;
    return n;
}

}  // namespace

Taken taken_for(const Message& m, Kind kind, std::size_t message_size, bool repaired) {
    Taken t;
    t.repaired = repaired;
    std::size_t payload = 0;
    auto add = [&](const Span& v) { payload += v.found() ? v.view().size() : 0; };
    if (kind == Kind::request) {
        add(m.params);
    } else {
        add(m.result);
        add(m.error);
    }
    if (payload > record_payload_limit) {
        t.budget = record_payload_limit;
        t.cut_from = message_size;
    }
    t.raw_size = raw_cut(m.self.view(), t.cut_from, message_size);
    return t;
}

}  // namespace corvid::sidecar::records
