// The records of a message, in either form: the message's text is scanned
// for its members (repaired first where only its characters keep it from
// being JSON), and each JSON-RPC message in it gives one record.
#include "capture/record.h"

#include <fmt/format.h>

#include <algorithm>

#include "capture/json_scanner.h"
#include "capture/record_document.h"
#include "capture/record_fields.h"
#include "capture/record_text.h"
#include "capture/utf8_repair.h"
#include "capture/value_text.h"
#include "common/text.h"

namespace corvid::sidecar {

namespace {

using json = nlohmann::json;
using namespace records;

// The messages of a text, read as it stands or, failing that, with its
// characters repaired into `repaired`.
bool read_messages(std::string_view text, std::string& repaired, std::vector<Message>& out, bool& was_repaired) {
    // The text is tried as it stands first. Only when that fails is out cleared, the characters
    // repaired into repaired, and the scan run again. was_repaired is true only when the repaired
    // text scanned, and callers keep repaired alive as long as the messages read from it.
    was_repaired = false;
    if (scan_messages(text, out)) return true;
    out.clear();
    if (!repair_characters(text, repaired)) return false;
    was_repaired = scan_messages(repaired, out);
    if (!was_repaired) out.clear();
    return was_repaired;
}

// An empty tag becomes JSON null; anything else becomes a JSON string.
std::string json_text_or_null(const std::string& s) { return s.empty() ? "null" : json_text(s); }

// Room for a record carrying `texts` bytes of its message: its names and
// tags, and the escapes its texts gain as JSON strings. A record of many
// MiB that outgrew its room would be doubled.
std::size_t room(std::size_t texts) { return 1024 + texts + texts / 8; }

// Calls `make` with each message of a long line that makes a record, and
// how it is taken down.
template <class Make>
void long_messages(LongLine& line, Make&& make) {
    std::vector<LongMessage> messages;
    // A line that is not JSON, or whose outline outgrew its bound, gives no records.
    if (!line.messages(messages)) return;
    for (const auto& lm : messages) {
        Kind kind = kind_of(lm.message);
        // Messages of no JSON-RPC kind make no record.
        if (kind == Kind::none) continue;
        Taken taken = taken_for(lm.message, kind, line.size(), lm.repaired);
        // A message partly past the kept bytes has its budget capped at record_payload_limit and
        // is marked cut at the line's full size, so its record can tell how long the line was.
        if (lm.cut) {
            taken.budget = std::min(taken.budget, record_payload_limit);
            taken.cut_from = line.size();
        }
        make(lm.message, kind, taken);
    }
}

// The bytes up to the end of the last whole UTF-8 character: a cut may
// fall inside one.
std::string_view whole_characters(std::string_view s) {
    // Counts up to three continuation bytes (10xxxxxx) back from the end, then reads the lead byte
    // before them to get the character's length.
    std::size_t back = 0;
    while (back < 3 && back < s.size() && (static_cast<unsigned char>(s[s.size() - 1 - back]) & 0xC0) == 0x80) ++back;
    // If every byte is a continuation byte, there is no lead byte to read, so the text is returned
    // as it is.
    if (back == s.size()) return s;
    const auto lead = static_cast<unsigned char>(s[s.size() - 1 - back]);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A partial character is dropped whole. For "…\xE2\x82", back is 1 and lead 0xE2 needs 3
    // bytes, which is more than 2, so both bytes go. For a complete "\xE2\x82\xAC", back is 2 and
    // 3 is not more than 3, so all is kept.
    return length > back + 1 ? s.substr(0, s.size() - 1 - back) : s;
}

}  // namespace

std::vector<json> records_from_message(std::string_view text, const char* direction, const char* transport,
                                       const CaptureTags& tags, double ts) {
    std::vector<json> out;
    std::vector<Message> messages;
    std::string repaired;
    bool was_repaired = false;
    // A text that is no JSON even after repair gives an empty vector. Otherwise each message of a
    // known kind gives one record, in order, sized against the whole text.
    if (!read_messages(text, repaired, messages, was_repaired)) return out;
    RecordDocument document(tags, transport);
    for (const auto& m : messages) {
        Kind kind = kind_of(m);
        if (kind != Kind::none)
            out.push_back(document.make(m, kind, direction, ts, taken_for(m, kind, text.size(), was_repaired)));
    }
    return out;
}

std::vector<json> records_from_long_line(LongLine& line, const char* direction, const char* transport,
                                         const CaptureTags& tags, double ts) {
    std::vector<json> out;
    RecordDocument document(tags, transport);
    long_messages(line, [&](const Message& m, Kind kind, Taken taken) {
        out.push_back(document.make(m, kind, direction, ts, taken));
    });
    return out;
}

std::vector<json> records_from_cut(const CutMessage& cut, const char* direction, const char* transport,
                                   const CaptureTags& tags, double ts) {
    std::vector<json> out;
    // The head is trimmed to whole characters and then scanned as the start of a message. If that
    // fails, it is repaired and scanned again, and text then points at the repaired copy for the
    // end test below.
    std::string_view text = whole_characters(cut.head);
    std::vector<Message> messages;
    std::string repaired;
    bool was_repaired = false;
    if (!scan_message_head(text, messages)) {
        messages.clear();
        if (!repair_characters(text, repaired) || !scan_message_head(repaired, messages)) return out;
        was_repaired = true;
        text = repaired;
    }
    // A message alone is named by its members wherever they stood.
    std::vector<Message> envelope;
    // Only for a lone message, an id or method found in cut.members replaces the one from the
    // head, so a message whose id stood past the cut still gets it.
    if (messages.size() == 1 && scan_messages(cut.members, envelope) && envelope.size() == 1) {
        if (envelope[0].id.found()) messages[0].id = envelope[0].id;
        if (envelope[0].method.found()) messages[0].method = envelope[0].method;
    }
    RecordDocument document(tags, transport);
    for (const auto& m : messages) {
        Kind kind = kind_of(m);
        if (kind == Kind::none) continue;
        Taken taken = taken_for(m, kind, cut.size, was_repaired);
        // The message whose span reaches the end of the scanned head is the one the cut fell in,
        // so only it is marked cut at the full size.
        if (m.self.end == text.data() + text.size()) taken.cut_from = cut.size;
        out.push_back(document.make(m, kind, direction, ts, taken));
    }
    return out;
}

std::vector<json> proxy_answer_records(std::string_view request, const ProxyAnswer& answer, const CaptureTags& tags,
                                       double ts, const std::set<std::string>& answered) {
    std::vector<json> out;
    std::vector<Message> messages;
    std::string repaired;
    bool was_repaired = false;
    if (!read_messages(request, repaired, messages, was_repaired)) return out;
    // The replace handler lets an answer message holding invalid UTF-8 be dumped with replacement
    // characters instead of throwing.
    const std::string error = json{{"code", proxy_answer_code},
                                   {"message", answer.message},
                                   {"data", {{"made_by", "corvid-sidecar"}, {"http_status", answer.status}}}}
                                  .dump(-1, ' ', false, json::error_handler_t::replace);
    for (const auto& m : messages) {
        // For each request with an id, the proxy's own error answer is made. Notifications and ids
        // starting with 'n' (JSON null) get none.
        if (kind_of(m) != Kind::request || !m.id.found() || m.id.first() == 'n') continue;
        // The id is written back as its raw JSON text, so a string id keeps its quotes and a
        // number stays a number.
        const std::string text = fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{}}})", m.id.view(), error);
        for (auto& rec : records_from_message(text, server_to_client, "http", tags, ts)) {
            // A request whose id is already in answered is skipped, so it is not answered twice.
            if (rec["msg_id"].is_string() && answered.count(rec["msg_id"].get<std::string>())) continue;
            rec[made_by_corvid_key] = true;
            out.push_back(std::move(rec));
        }
    }
    return out;
}

json text_record(std::string_view text, std::size_t whole_size, const char* transport, const CaptureTags& tags,
                 double ts) {
    auto tag = [](const std::string& s) { return s.empty() ? json(nullptr) : json(s); };
    // Cut, it ends on a whole character.
    const std::string_view head =
        text.size() <= record_payload_limit ? text : whole_characters(text.substr(0, record_payload_limit));
    std::string kept = common::utf8_valid(head) ? std::string(head) : common::utf8_lossy(head);
    json rec = {{"client", tag(tags.client)},
                {"direction", server_to_client},
                {"error_json", nullptr},
                {"method", nullptr},
                {"msg_id", nullptr},
                {"params_json", nullptr},
                {"req_id", nullptr},
                {"result_json", nullptr},
                {"server_name", tag(tags.server_name)},
                {"session_id", tags.session_id},
                {text_key, std::move(kept)},
                {"transport", transport},
                {"ts", ts}};
    // truncated_key carries whole_size only when the kept text came out shorter than it.
    if (whole_size > rec[text_key].get_ref<const std::string&>().size()) rec[truncated_key] = whole_size;
    return rec;
}

// The tag texts are encoded as JSON once here and reused for every record encode writes.
RecordEncoder::RecordEncoder(const CaptureTags& tags, const char* transport)
    : client_(json_text_or_null(tags.client)), server_name_(json_text_or_null(tags.server_name)),
      session_id_(json_text(tags.session_id)), transport_(json_text(transport)) {}

std::size_t RecordEncoder::encode(std::string_view text, const char* direction, double ts,
                                  std::vector<std::string>& out) const {
    // thread_local buffers keep their capacity across calls on the same thread. repaired must stay
    // alive while RecordText writes from messages scanned out of it.
    thread_local std::vector<Message> messages;
    thread_local std::string repaired;
    messages.clear();
    bool was_repaired = false;
    if (!read_messages(text, repaired, messages, was_repaired)) return 0;
    std::size_t made = 0;
    const std::string* const tag_texts[] = {&client_, &server_name_, &session_id_, &transport_};
    for (const auto& m : messages) {
        Kind kind = kind_of(m);
        if (kind == Kind::none) continue;
        std::string rec;
        Taken taken = taken_for(m, kind, text.size(), was_repaired);
        // The payload is params for a request, and result plus error otherwise. The reserve adds
        // at most the budget of it, so a record cut to its budget does not reserve room for the
        // whole payload.
        const std::size_t payload =
            kind == Kind::request ? m.params.view().size() : m.result.view().size() + m.error.view().size();
        rec.reserve(room(taken.raw_size + std::min(taken.budget, payload)));
        RecordText(tag_texts, rec).write(m, kind, direction, ts, taken);
        out.push_back(std::move(rec));
        ++made;
    }
    return made;
}

std::size_t RecordEncoder::encode_long(LongLine& line, const char* direction, double ts,
                                       std::vector<std::string>& out) const {
    std::size_t made = 0;
    const std::string* const tag_texts[] = {&client_, &server_name_, &session_id_, &transport_};
    long_messages(line, [&](const Message& m, Kind kind, Taken taken) {
        std::string rec;
        // For a long line, record_payload_limit serves as the payload bound for room, since the
        // whole payload is not at hand.
        rec.reserve(room(taken.raw_size + std::min(taken.budget, record_payload_limit)));
        RecordText(tag_texts, rec).write(m, kind, direction, ts, taken);
        out.push_back(std::move(rec));
        ++made;
    });
    return made;
}

}  // namespace corvid::sidecar
