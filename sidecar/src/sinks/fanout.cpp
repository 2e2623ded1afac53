/*
 * RecordFanout gives each batch of records to every sink it holds, each sink queueing on its own.
 * The constructor builds the store, aggregator and serve sinks that the options name, and add()
 * keeps only non-null sinks while noting whether all of them take texts. Each report path first
 * stamps every object record with a capture id made of the run's id and a rising sequence number.
 * Text reports have the id spliced into their text, or are parsed when some sink takes only
 * documents. close() drains all sinks at once, once only.
 */
#include "sinks/fanout.h"

#include <fmt/format.h>

#include <iterator>
#include <thread>

#include "ids.h"
#include "sinks/sinks.h"
#include "store/trace_store.h"

namespace corvid::sidecar {

using json = nlohmann::json;

RecordFanout::RecordFanout(const FanoutOptions& options) : capture_run_(new_capture_run()) {
    // store_sink returns null when the store cannot be opened; add() skips it.
    if (options.db_path) add(store_sink(*options.db_path, options.queue_capacity, options.gather));
    if (options.relay_url) {
        add(aggregator_sink(*options.relay_url, options.relay_api_key, options.queue_capacity, options.gather));
    }
    if (options.inject_port) {
        add(serve_sink(std::make_shared<ServeTarget>(*options.inject_port, options.serve_locator),
                       options.capture_secret, options.queue_capacity, options.gather));
    }
}

RecordFanout::~RecordFanout() { close(std::chrono::milliseconds(0)); }

void RecordFanout::add(std::unique_ptr<RecordSink> sink) {
    if (!sink) return;
    // One sink without text support is enough to send every later report_texts through parsing.
    takes_texts_ = takes_texts_ && sink->takes_texts();
    sinks_.push_back(std::move(sink));
}

void RecordFanout::report(json record) {
    std::vector<json> one;
    one.push_back(std::move(record));
    report_all(std::move(one));
}

void RecordFanout::stamp_capture_ids(std::vector<json>& records) {
    std::string id;
    for (auto& r : records) {
        // Non-object records get no id and use up no sequence number.
        if (!r.is_object()) continue;
        id.clear();
        append_capture_id(id);
        r[capture_id_key] = id;
    }
}

void RecordFanout::report_all(std::vector<json> records) {
    if (records.empty() || sinks_.empty()) return;
    stamp_capture_ids(records);
    // Every sink but the last gets a copy; the last gets the vector moved in, which saves one
    // copy.
    for (std::size_t i = 0; i + 1 < sinks_.size(); ++i) sinks_[i]->put(records);
    sinks_.back()->put(std::move(records));
}

void RecordFanout::report_all_within(std::vector<json> records, std::chrono::milliseconds limit) {
    if (records.empty() || sinks_.empty()) return;
    stamp_capture_ids(records);
    for (std::size_t i = 0; i + 1 < sinks_.size(); ++i) sinks_[i]->put_within(records, limit);
    sinks_.back()->put_within(std::move(records), limit);
}

void RecordFanout::count_given_up(std::uint64_t n) {
    for (auto& sink : sinks_) sink->count_given_up(n);
}

void RecordFanout::report_texts(std::vector<std::string> records) {
    if (records.empty() || sinks_.empty()) return;
    if (!takes_texts_) {
        // A sink takes documents only: rare enough to parse.
        std::vector<json> parsed;
        parsed.reserve(records.size());
        for (const auto& text : records) parsed.push_back(json::parse(text));
        report_all(std::move(parsed));
        return;
    }
    // The id goes in as the text's last member: {…} becomes {…,"_capture_id":"…"}.
    for (auto& text : records) {
        // Texts shorter than two characters or not ending in '}' go on without an id.
        if (text.size() < 2 || text.back() != '}') continue;
        text.pop_back();
        // An empty object "{}" becomes "{" here and so needs no comma before the new member.
        if (text.back() != '{') text += ',';
        text += '"';
        text += capture_id_key;
        text += "\":\"";
        append_capture_id(text);
        text += "\"}";
    }
    for (std::size_t i = 0; i + 1 < sinks_.size(); ++i) sinks_[i]->put_texts(records);
    sinks_.back()->put_texts(std::move(records));
}

void RecordFanout::append_capture_id(std::string& out) {
    out += capture_run_;
    out += ':';
    // Pre-increment makes the first id "<run>:1".
    fmt::format_to(std::back_inserter(out), "{}", ++capture_seq_);
}

void RecordFanout::close(std::chrono::milliseconds grace) {
    // The destructor calls close too, so a second call must do nothing.
    if (closed_) return;
    closed_ = true;
    // The sinks drain at the same time.
    std::vector<std::thread> closers;
    for (std::size_t i = 0; i + 1 < sinks_.size(); ++i) {
        closers.emplace_back([sink = sinks_[i].get(), grace] { sink->close(grace); });
    }
    // The last sink closes on the calling thread, and the joins then wait for the others.
    if (!sinks_.empty()) sinks_.back()->close(grace);
    for (auto& t : closers) t.join();
}

}  // namespace corvid::sidecar
