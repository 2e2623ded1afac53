/*
 * Fans captured trace records out to as many as three destinations, each fed by its own
 * BatchSender: the /inject endpoint of a local serve sidecar, a team aggregator's /api/traces, and
 * the trace store directly through a TraceWriter. A BatchSender owns a bounded queue and one
 * background thread, which gathers records into batches and hands each batch to a send function.
 * Producers push under a mutex and wake that thread only when it is idle or a batch has filled.
 * Reporter decides, per destination, which private keys a record keeps. close() drains the senders
 * in parallel and stops the writer last.
 */
#include "reporter.h"

#include <fmt/format.h>

#include <future>

#include "common/diagnostics.h"
#include "common/http_client.h"
#include "capture.h"
#include "trace_store.h"
#include "trace_writer.h"

namespace corvid::sidecar {

namespace {

using json = nlohmann::json;
namespace platform = corvid::platform;
using namespace std::chrono_literals;

// Compact output that replaces invalid UTF-8 instead of throwing, so one bad string in a record
// cannot abort a whole batch.
std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// The record without our private keys, for the outside world.
json without_replay(json rec) {
    // Values that are not objects pass through unchanged; erasing from an object is a no-op when
    // the key is absent.
    if (rec.is_object()) {
        rec.erase(replay_key);
        rec.erase(capture_id_key);
    }
    return rec;
}

// Called only after contains() has found the key, so rec is an object here.
json without_key(json rec, const char* key) {
    rec.erase(key);
    return rec;
}

std::string join_url(std::string base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + std::string(path);
}

}  // namespace

// The worker thread starts with construction and runs loop() until close() lets it finish.
template <class Item>
BatchSender<Item>::BatchSender(std::string name, std::size_t capacity, std::size_t batch_max,
                               std::chrono::milliseconds gather, SendFn send)
    : name_(std::move(name)), capacity_(capacity), batch_max_(batch_max), gather_(gather), send_(std::move(send)),
      thread_([this] { loop(); }) {}

template <class Item>
BatchSender<Item>::~BatchSender() {
    // With zero grace, a batch already being sent is finished, but whatever is still queued is
    // counted as dropped rather than sent.
    close(0ms);
}

template <class Item>
bool BatchSender<Item>::enqueue(Item record) {
    // Runs under mutex_. A full queue or a closing sender drops the record and counts it, so
    // producers never block on a slow receiver.
    if (closing_ || queue_.size() >= capacity_) {
        ++dropped_;
        return false;
    }
    queue_.push_back(std::move(record));
    // idle_ is true only while loop() is waiting for work. The first record after that wakes it;
    // later records wake it only when the queue reaches exactly batch_max_ (the 500th record with
    // the 500 used here).
    if (idle_) {
        idle_ = false;
        return true;
    }
    // A full batch goes at once.
    return queue_.size() == batch_max_;
}

template <class Item>
void BatchSender<Item>::push(Item record) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        wake = enqueue(std::move(record));
    }
    // The notify happens after the lock is released, so the woken thread does not immediately
    // block on the mutex.
    if (wake) cv_.notify_one();
}

template <class Item>
void BatchSender<Item>::push_all(std::vector<Item> records) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // One wake for the whole vector, if any single enqueue asked for one.
        for (auto& r : records) wake |= enqueue(std::move(r));
    }
    if (wake) cv_.notify_one();
}

template <class Item>
void BatchSender<Item>::close(std::chrono::milliseconds grace) {
    {
        std::lock_guard lock(mutex_);
        // Only the first close sets the deadline; a later call keeps it and only waits for the
        // thread.
        if (!closing_) {
            closing_ = true;
            give_up_ = std::chrono::steady_clock::now() + grace;
        }
    }
    cv_.notify_one();
    // Blocks until loop() returns: the queue is empty, or the grace has run out and the rest has
    // been dropped.
    if (thread_.joinable()) thread_.join();
}

template <class Item>
void BatchSender<Item>::loop() {
    // `failing` marks an outage, so it is logged once when it starts and once when it ends, not
    // once per batch.
    bool failing = false;
    std::uint64_t dropped_at_failure = 0;
    for (;;) {
        std::vector<Item> batch;
        {
            std::unique_lock lock(mutex_);
            // Waiting with the lock released lets push() keep filling the queue meanwhile.
            while (!closing_ && queue_.empty()) {
                idle_ = true;
                cv_.wait(lock);
            }
            idle_ = false;
            // Let a burst gather for a moment: one post for many records
            // costs the relay's machine far less than one post each, and
            // records that come meanwhile wake nobody.
            if (gather_.count() > 0)
                cv_.wait_for(lock, gather_, [&] { return closing_ || queue_.size() >= batch_max_; });
            // After close(), batches keep going out until the queue is empty or give_up_ has
            // passed. For example, with a 500 ms grace, whatever is still queued at that point is
            // counted as dropped.
            if (closing_ && (queue_.empty() || std::chrono::steady_clock::now() >= give_up_)) {
                dropped_ += queue_.size();
                queue_.clear();
                break;
            }
            // At most batch_max_ records per send; the rest waits for the next turn of the loop.
            while (!queue_.empty() && batch.size() < batch_max_) {
                batch.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
        }
        std::string error;
        // send_ runs without the lock, so producers are not held up by network or disk time.
        if (send_(batch, error)) {
            delivered_ += batch.size();
            if (failing) {
                failing = false;
                // The count covers both failed batches and records that overflowed the queue
                // during the outage.
                platform::log_line(fmt::format("{}: delivering records again ({} dropped meanwhile)", name_,
                                               dropped_ - dropped_at_failure));
            }
        } else {
            if (!failing) {
                failing = true;
                dropped_at_failure = dropped_;
                platform::log_line(fmt::format("{}: cannot deliver records ({}); dropping them until it answers", name_, error));
            }
            // A failed batch is not retried: its records are counted as dropped.
            dropped_ += batch.size();
            // A receiver that is down is not hammered: records arriving
            // meanwhile queue up (and overflow) instead.
            std::unique_lock lock(mutex_);
            // A 200 ms pause after each failure; close() cuts it short.
            cv_.wait_for(lock, 200ms, [&] { return closing_; });
        }
    }
    // The summary is logged only when something was lost.
    if (dropped_ > 0) {
        platform::log_line(fmt::format("{}: {} records delivered, {} dropped", name_, delivered_.load(), dropped_.load()));
    }
}

// Explicit instantiations: the member definitions live in this file, so these two Item types are
// the ones other files can use.
template class BatchSender<json>;
template class BatchSender<OutgoingRecord>;

// capture_run_ is a fresh session id that prefixes every capture id this reporter hands out.
Reporter::Reporter(const ReporterOptions& options) : options_(options), capture_run_(new_session_id()) {
    if (options_.inject_port) {
        std::string url = fmt::format("http://127.0.0.1:{}/inject", *options_.inject_port);
        std::string secret = options_.capture_secret;
        // Posts follow each other closely: one connection serves them all.
        auto connection = std::make_shared<platform::HttpConnection>();
        // 500 is the batch size; a batch larger than serve takes per post is split inside the send
        // function.
        serve_ = std::make_unique<BatchSender<OutgoingRecord>>(
            fmt::format("reporting to serve on port {}", *options_.inject_port), options_.queue_capacity, 500,
            options_.gather, [url, secret, connection](const std::vector<OutgoingRecord>& batch, std::string& error) {
                // serve takes at most 2 MiB per post: larger batches go in parts.
                constexpr std::size_t part_limit = 2000u << 10;
                // A body equal to head holds no record yet; the checks below use that to tell an
                // empty part from a started one.
                static constexpr std::string_view head = "{\"traces\":[";
                // Closes the array, posts, and resets the body to head whether or not the post
                // succeeded. The old text was moved into the request, so the assign is what makes
                // it valid again.
                auto post = [&](std::string& body) {
                    body += "]}";
                    auto req = platform::json_post(url, std::move(body), 5s);
                    // The secret header is sent only when a secret is set; serve takes replay data
                    // only from posts that carry it.
                    if (!secret.empty()) req.headers.emplace_back("X-Corvid-Capture-Secret", secret);
                    auto res = connection->send(req);
                    body.assign(head);
                    if (res.success()) return true;
                    // A reply with an error status is reported by its code; a failed transport by
                    // its own error text.
                    error = res.replied() ? fmt::format("status {}", res.status) : res.error;
                    return false;
                };
                std::string body(head);
                std::string dumped;
                for (const auto& item : batch) {
                    // serve keeps the capture id (it stores each message once)
                    // and takes replay data only with the secret.
                    const std::string* one = &item.text;
                    // Text already serialized by report_texts is used as is. Otherwise the record
                    // is dumped, without its replay data when no secret is available to make serve
                    // accept it.
                    if (one->empty()) {
                        const json& r = item.record;
                        dumped = (secret.empty() && r.contains(replay_key)) ? dump(without_key(r, replay_key)) : dump(r);
                        one = &dumped;
                    }
                    // The 3 bytes are the comma before the record plus the closing "]}". With
                    // part_limit = 2,048,000, a body of 2,047,000 bytes and a record of 1,000
                    // bytes give 2,048,003, so the part is posted first. A record larger than the
                    // limit goes in a part of its own.
                    if (body.size() > head.size() && body.size() + one->size() + 3 > part_limit) {
                        // A failed part ends the batch. Parts already posted stay delivered, but
                        // the loop counts the whole batch as dropped.
                        if (!post(body)) return false;
                    }
                    if (body.size() > head.size()) body += ',';
                    body += *one;
                }
                // An empty batch succeeds without posting anything.
                return body.size() == head.size() || post(body);
            });
    }
    if (options_.relay_url) {
        std::string url = join_url(*options_.relay_url, "/api/traces");
        std::string key = options_.relay_api_key;
        auto connection = std::make_shared<platform::HttpConnection>();
        relay_ = std::make_unique<BatchSender<json>>(
            "relaying to the team aggregator", options_.queue_capacity, 500, options_.gather,
            [url, key, connection](const std::vector<json>& batch, std::string& error) {
                json body = {{"traces", json::array()}};
                // The aggregator never sees replay data or capture ids.
                for (const auto& r : batch) body["traces"].push_back(without_replay(r));
                auto req = platform::json_post(url, dump(body), 10s);
                // The API key header is sent only when a key is set.
                if (!key.empty()) req.headers.emplace_back("X-API-Key", key);
                auto res = connection->send(req);
                if (res.success()) return true;
                error = res.replied() ? fmt::format("status {}", res.status) : res.error;
                return false;
            });
    }
    if (options_.db_path) {
        // A store that cannot be opened is logged and skipped; the other destinations still run.
        auto store = TraceStore::open(*options_.db_path, TraceStore::Mode::ReadWrite);
        if (!store) {
            platform::log_line(fmt::format("not writing records to the store: {}", store.error()));
        } else {
            // No callback: records stored here are not announced anywhere.
            writer_ = std::make_unique<TraceWriter>(std::move(*store), nullptr);
            TraceWriter* writer = writer_.get();
            store_ = std::make_unique<BatchSender<json>>(
                "writing records to the store", options_.queue_capacity, 500, options_.gather,
                [writer](const std::vector<json>& batch, std::string& error) {
                    std::vector<IncomingTrace> traces;
                    traces.reserve(batch.size());
                    for (const auto& r : batch) {
                        json stored = r;
                        // Replay data is never written to disk.
                        stored.erase(replay_key);
                        traces.push_back({std::move(stored), false});
                    }
                    // The promise turns the writer's callback into a blocking wait, so the send
                    // returns only once the batch is stored. The callback may take `done` by
                    // reference because get() does not return before it has run. An empty error
                    // text means success.
                    std::promise<std::string> done;
                    auto outcome = done.get_future();
                    writer->submit(std::move(traces), [&done](std::string e, std::size_t) { done.set_value(std::move(e)); });
                    error = outcome.get();
                    return error.empty();
                });
        }
    }
}

// A reporter destroyed without an explicit close drops whatever is still queued.
Reporter::~Reporter() { close(0ms); }

void Reporter::report(json record) {
    std::vector<json> one;
    one.push_back(std::move(record));
    report_all(std::move(one));
}

void Reporter::report_all(std::vector<json> records) {
    // An empty vector is a no-op, so no sender is woken for nothing.
    if (records.empty()) return;
    // Capture ids are assigned only when the store is written directly, numbered per reporter
    // ("<run>:1", "<run>:2", …). The vector is copied here because the other destinations still
    // need the records.
    if (store_) {
        // Written here and posted to serve: the store keeps each once.
        for (auto& r : records) r[capture_id_key] = fmt::format("{}:{}", capture_run_, ++capture_seq_);
        store_->push_all(records);
    }
    if (relay_) {
        std::vector<json> relayed;
        relayed.reserve(records.size());
        // The records are copied while serve still needs them and moved otherwise.
        for (auto& r : records) relayed.push_back(serve_ ? without_replay(r) : without_replay(std::move(r)));
        relay_->push_all(std::move(relayed));
    }
    if (serve_) {
        std::vector<OutgoingRecord> outgoing;
        outgoing.reserve(records.size());
        // serve gets the full record, replay data and capture id included; its send function
        // strips replay data when there is no secret.
        for (auto& r : records) outgoing.push_back({{}, std::move(r)});
        serve_->push_all(std::move(outgoing));
    }
}

void Reporter::report_texts(std::vector<std::string> records) {
    if (records.empty()) return;
    // The store and the aggregator need parsed documents, so everything goes through report_all.
    // Only when serve is the sole destination is the text forwarded untouched.
    if (store_ || relay_) {
        // The store and the aggregator take documents: rare enough to parse.
        std::vector<json> parsed;
        parsed.reserve(records.size());
        for (const auto& text : records) parsed.push_back(json::parse(text));
        report_all(std::move(parsed));
        return;
    }
    if (serve_) {
        std::vector<OutgoingRecord> outgoing;
        outgoing.reserve(records.size());
        // An empty record with text set tells serve's send function to use the text as is.
        for (auto& text : records) outgoing.push_back({std::move(text), {}});
        serve_->push_all(std::move(outgoing));
    }
}

void Reporter::close(std::chrono::milliseconds grace) {
    // Repeat calls, including the destructor's, do nothing.
    if (closed_) return;
    closed_ = true;
    // The senders drain at the same time.
    std::thread relay_closer, store_closer;
    // The relay and the store are closed on helper threads and serve on this one, so the three
    // grace periods overlap instead of adding up.
    if (relay_) relay_closer = std::thread([this, grace] { relay_->close(grace); });
    if (store_) store_closer = std::thread([this, grace] { store_->close(grace); });
    if (serve_) serve_->close(grace);
    if (relay_closer.joinable()) relay_closer.join();
    if (store_closer.joinable()) store_closer.join();
    // The writer is stopped last, after the store sender's thread has exited, so no submit can
    // follow the stop.
    if (writer_) writer_->stop();
}

}  // namespace corvid::sidecar
