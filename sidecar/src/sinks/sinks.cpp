#include "sinks/sinks.h"

#include <fmt/format.h>

#include <future>

#include "common/diagnostics.h"
#include "common/http_client.h"
#include "common/serve_locator.h"
#include "common/sidecar_protocol.h"
#include "ids.h"
#include "net/capture_proof.h"
#include "net/peer_user.h"
#include "sinks/batch_sender.h"
#include "store/store_worker.h"
#include "store/trace_store.h"

namespace corvid::sidecar {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string join_url(std::string base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + std::string(path);
}

// serve's /inject takes a post of up to 2 MiB, or one record alone of any
// size a record can have: batches go in parts of at most this size, and a
// record larger than that in a part of its own.
constexpr std::size_t part_limit = 2000u << 10;

// A post is given up once this long passes without a byte of it taken, or
// of the answer given (serve paused, or stuck): not by its whole length,
// so that a large post that a busy serve is still reading goes on.
constexpr auto post_stall_limit = 5s;
// The whole post's bound, for a serve that takes a byte now and then and
// never answers.
constexpr auto post_bound = std::chrono::minutes(10);

// `unanswered`: serve took the connection, and maybe the records, but did
// not answer in time.
enum class Posted { ok, too_large, refused, down, unverified, unanswered };

// The text of each record as serve is sent it, written into `made` where
// the record comes as a value: serve keeps the capture id (it stores each
// message once) and takes replay data only with the secret.
std::vector<std::string_view> record_texts(const std::vector<OutgoingRecord>& batch, const std::string& secret,
                                           std::vector<std::string>& made) {
    made.resize(batch.size());
    std::vector<std::string_view> texts(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const auto& item = batch[i];
        if (item.text.empty()) {
            const json& r = item.record;
            if (secret.empty() && r.contains(replay_key)) {
                json copy = r;
                copy.erase(replay_key);
                made[i] = dump(copy);
            } else {
                made[i] = dump(r);
            }
        }
        texts[i] = item.text.empty() ? std::string_view(made[i]) : std::string_view(item.text);
    }
    return texts;
}

// Records [first, second) of a batch, posted together.
using Part = std::pair<std::size_t, std::size_t>;

// Parts of whole records, each as large as the limit lets it be.
std::vector<Part> parts_within_limit(const std::vector<std::string_view>& texts) {
    std::vector<Part> parts;
    for (std::size_t i = 0, size = 0; i < texts.size(); ++i) {
        if (parts.empty() || size + texts[i].size() + 1 > part_limit) {
            parts.push_back({i, i + 1});
            size = texts[i].size();
        } else {
            parts.back().second = i + 1;
            size += texts[i].size() + 1;
        }
    }
    return parts;
}

// {"traces":[…]} with a part's records.
std::string part_body(const std::vector<std::string_view>& texts, Part part) {
    const auto [from, to] = part;
    std::size_t size = 16;
    for (std::size_t i = from; i < to; ++i) size += texts[i].size() + 1;
    std::string body;
    body.reserve(size);  // a part may be many MiB: grown once, not doubled
    body += "{\"traces\":[";
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) body += ',';
        body += texts[i];
    }
    body += "]}";
    return body;
}

// What became of a part by the result of its post; `reason` says why when
// serve did not take it and will not take it as it is.
Posted posted(const common::HttpResult& res, std::string& reason) {
    if (res.success()) return Posted::ok;
    if (res.check_failed) {
        reason = res.error;
        return Posted::unverified;
    }
    if (res.timed_out) {
        reason = res.error;
        return Posted::unanswered;
    }
    if (res.replied()) {
        if (res.status == 413) return Posted::too_large;
        json answer = json::parse(res.body, nullptr, false);
        std::string why = answer.is_object() && answer.contains("error") && answer["error"].is_string()
                              ? answer["error"].get<std::string>()
                              : std::string();
        reason = why.empty() ? fmt::format("serve refused them (status {})", res.status)
                             : fmt::format("serve refused them (status {}: {})", res.status, why);
        return Posted::refused;
    }
    reason = res.error;
    return Posted::down;
}

// Posts one part to serve's /inject.
// Where a serve sink's posts go now, the check a new connection there must
// pass, and what every post carries.
struct Destination {
    unsigned short port = 0;
    std::string url;
    std::string proved;
    std::string secret;
    // capture_dropped_header's value for the next post.
    std::string dropped;
};

common::HttpRequest inject_request(const Destination& at, std::string body, std::chrono::milliseconds bound) {
    auto req = common::json_post(at.url, std::move(body), bound);
    if (!at.secret.empty()) req.headers.emplace_back(std::string(sidecar_protocol::capture_secret_header), at.secret);
    req.headers.emplace_back(std::string(sidecar_protocol::capture_dropped_header), at.dropped);
    return req;
}

Posted post_part(const Destination& at, common::HttpConnection& connection, const std::vector<std::string_view>& texts,
                 Part part, std::string& reason) {
    auto req = inject_request(at, part_body(texts, part), post_bound);
    req.stall_limit = post_stall_limit;
    // A kept connection that serve has closed meanwhile is tried once
    // more on a new one by the connection itself; any other failure
    // waits for the sender's next try, so that a port that refuses or
    // hangs up gets one new connection a post, no more.
    return posted(connection.send(req), reason);
}

// Posts records to serve's /inject and says what became of them: a part
// that serve finds too large is split, a part refused for another reason is
// lost alone. Records that cannot be sent because nothing answers, or that
// a listener failed the check for, are kept (held) for a later try, `down`
// set when nothing answered. A part that serve leaves unanswered is held
// with the rest, and `unanswered` is set: serve may have stored it, and
// keeps each record once by its capture id when it comes again.
Delivery post_records(const Destination& at, common::HttpConnection& connection,
                      const std::vector<OutgoingRecord>& batch, bool& unanswered) {
    unanswered = false;
    std::vector<std::string> made;
    const std::vector<std::string_view> texts = record_texts(batch, at.secret, made);
    std::vector<Part> parts = parts_within_limit(texts);
    Delivery d;
    std::string reason;
    while (!parts.empty()) {
        auto [from, to] = parts.front();
        parts.erase(parts.begin());
        const Posted outcome = post_part(at, connection, texts, {from, to}, reason);
        switch (outcome) {
            case Posted::ok: break;
            case Posted::too_large:
                if (to - from > 1) {
                    std::size_t mid = from + (to - from) / 2;
                    parts.insert(parts.begin(), {{from, mid}, {mid, to}});
                } else {
                    d.lost += 1;
                    d.error =
                        fmt::format("serve refused a record of {} bytes as too large (status 413)", texts[from].size());
                }
                break;
            case Posted::refused:
                d.lost += to - from;
                d.error = reason;
                break;
            case Posted::down:
            case Posted::unverified:
            case Posted::unanswered:
                // Nothing from here on was sent: the parts go in order.
                d.held = batch.size() - from;
                d.error = reason;
                d.down = outcome == Posted::down;
                unanswered = outcome == Posted::unanswered;
                return d;
        }
    }
    return d;
}

// Whether the listener at the other end of a new connection to serve's port
// is the serve we were started with. With the capture secret, serve proves
// that it holds it (net/capture_proof.h) before it sees anything else. A
// capture without the secret (a stdio relay that an AI client starts) can
// only make sure that the listener belongs to our own OS user, which is
// what keeps the records from another user who holds the port.
common::ConnectionCheck serve_check(unsigned short port, const std::string& secret) {
    const std::string refusal = fmt::format("serve on 127.0.0.1:{} could not prove it is ours", port);
    common::ConnectionCheck check;
    if (secret.empty()) {
        check.verdict = [refusal](const common::ConnectionEnds& ends, const common::HttpRequest*,
                                  const common::HttpResult*) {
            boost::system::error_code lec, rec;
            auto local = boost::asio::ip::make_address(ends.local_address, lec);
            auto remote = boost::asio::ip::make_address(ends.remote_address, rec);
            if (lec || rec) return refusal;
            auto uid = net::peer_uid({local, ends.local_port}, {remote, ends.remote_port});
            return uid && *uid == net::own_uid() ? std::string() : refusal;
        };
        return check;
    }
    const std::string url = fmt::format("http://127.0.0.1:{}{}", port, sidecar_protocol::route::capture_proof);
    check.probe = [url](const common::ConnectionEnds&) {
        common::HttpRequest req;
        req.url = url;
        req.headers.emplace_back(std::string(sidecar_protocol::capture_challenge_header), net::new_capture_challenge());
        req.max_response_bytes = 4096;
        return std::optional<common::HttpRequest>(std::move(req));
    };
    check.verdict = [refusal, secret](const common::ConnectionEnds& ends, const common::HttpRequest* probe,
                                      const common::HttpResult* answer) {
        if (!probe || !answer || !answer->success()) return refusal;
        json body = json::parse(answer->body, nullptr, false);
        auto proof = body.is_object() ? body.find("proof") : body.end();
        if (!body.is_object() || proof == body.end() || !proof->is_string()) return refusal;
        const std::string& challenge = probe->headers.back().second;
        const bool ours = net::capture_proof_matches(proof->get_ref<const std::string&>(), secret, challenge,
                                                     net::end_text(ends.local_address, ends.local_port),
                                                     net::end_text(ends.remote_address, ends.remote_port));
        return ours ? std::string() : refusal;
    };
    return check;
}

void aim(Destination& at, unsigned short port, common::HttpConnection& connection) {
    at.port = port;
    at.url = fmt::format("http://127.0.0.1:{}{}", port, sidecar_protocol::route::inject);
    at.proved = fmt::format("serve on 127.0.0.1:{} proved it is ours; sending records", port);
    connection.set_check(serve_check(port, at.secret));
}

class ServeSink final : public RecordSink {
public:
    ServeSink(std::shared_ptr<ServeTarget> target, std::string secret, std::size_t capacity,
              std::chrono::milliseconds gather, std::size_t capacity_bytes)
        : id_(new_session_id()) {
        const unsigned short port = target->port();
        // Posts follow each other closely: one connection serves them all,
        // and each new one is checked once, before its first post.
        auto connection = std::make_shared<common::HttpConnection>();
        // Told once when a listener fails the check, and once when serve
        // proves itself after that.
        auto refused = std::make_shared<bool>(false);
        // Told once when serve leaves a post unanswered, and once when it
        // answers again.
        auto waiting = std::make_shared<bool>(false);
        at_.secret = std::move(secret);
        aim(at_, port, *connection);
        connection_ = connection;
        sender_ = std::make_unique<BatchSender<OutgoingRecord>>(
            fmt::format("reporting to serve on port {}", port), capacity, 500, gather,
            [this, target, connection, refused, waiting](const std::vector<OutgoingRecord>& batch) {
                Destination& at = at_;
                if (const unsigned short now = target->port(); now != at.port) {
                    aim(at, now, *connection);
                    // Whatever comes next is told: the new serve's proof, or
                    // why records wait for it.
                    *refused = true;
                    common::log_line(
                        fmt::format("serve moved to 127.0.0.1:{}; records wait until it proves it is ours", now));
                }
                // serve counts what it refuses itself: it is told the rest.
                const std::uint64_t dropped = given_up();
                at.dropped = fmt::format("{} {}", id_, dropped);
                bool unanswered = false;
                Delivery d = post_records(at, *connection, batch, unanswered);
                if (d.held < batch.size()) told_dropped_ = dropped;
                answering_ = d.held == 0;
                if (unanswered) {
                    if (!*waiting)
                        common::log_line(fmt::format("serve on 127.0.0.1:{} does not answer ({}); records wait for it",
                                                     at.port, d.error));
                    *waiting = true;
                    return d;
                }
                if (*waiting && d.held == 0)
                    common::log_line(fmt::format("serve on 127.0.0.1:{} answers again; sending records", at.port));
                *waiting = false;
                if (d.held > 0 && !*refused) {
                    *refused = true;
                    common::log_line(d.error + "; not sending records");
                } else if (d.held == 0 && *refused) {
                    *refused = false;
                    common::log_line(at.proved);
                }
                // Nobody at the port: serve may be somewhere else now.
                if (d.down) target->look_again();
                return d;
            },
            capacity_bytes);
    }

    void put(std::vector<json> records) override { sender_->push_all(outgoing(std::move(records))); }
    void put_within(std::vector<json> records, std::chrono::milliseconds limit) override {
        sender_->push_all_within(outgoing(std::move(records)), limit);
    }
    bool takes_texts() const override { return true; }
    void put_texts(std::vector<std::string> texts) override {
        std::vector<OutgoingRecord> outgoing;
        outgoing.reserve(texts.size());
        for (auto& text : texts) outgoing.push_back({std::move(text), {}});
        sender_->push_all(std::move(outgoing));
    }
    void count_given_up(std::uint64_t n) override { capture_given_up_ += n; }
    void close(std::chrono::milliseconds grace) override {
        sender_->close(grace, close_bound);
        // What was given up at the end (or after the last post) is told to
        // a serve that took the last batch, in a post of its own.
        const std::uint64_t dropped = given_up();
        if (dropped == told_dropped_ || !answering_) return;
        told_dropped_ = dropped;
        at_.dropped = fmt::format("{} {}", id_, dropped);
        auto req = inject_request(at_, R"({"traces":[]})", last_word_bound);
        req.stall_limit = last_word_bound;
        (void)connection_->send(req);
    }

private:
    static std::vector<OutgoingRecord> outgoing(std::vector<json> records) {
        std::vector<OutgoingRecord> out;
        out.reserve(records.size());
        for (auto& r : records) out.push_back({{}, std::move(r)});
        return out;
    }

    static constexpr auto last_word_bound = std::chrono::milliseconds(1000);

    // What serve is told was given up: by the sender, and by the capture
    // before the sender had them.
    std::uint64_t given_up() const { return sender_->given_up() + capture_given_up_.load(); }

    const std::string id_;
    // The sender's thread's, then close's once it has ended.
    Destination at_;
    std::shared_ptr<common::HttpConnection> connection_;
    std::uint64_t told_dropped_ = 0;
    std::atomic<std::uint64_t> capture_given_up_{0};
    bool answering_ = false;  // serve took the last batch
    std::unique_ptr<BatchSender<OutgoingRecord>> sender_;
};

class StoreSink final : public RecordSink {
public:
    StoreSink(std::unique_ptr<TraceStore> store, std::size_t capacity, std::chrono::milliseconds gather)
        : writer_(std::make_unique<StoreWorker>(std::move(store), nullptr)) {
        StoreWorker* writer = writer_.get();
        sender_ = std::make_unique<BatchSender<json>>(
            "writing records to the store", capacity, 500, gather,
            BatchSender<json>::all_or_nothing([writer](const std::vector<json>& batch, std::string& error) {
                std::vector<IncomingTrace> traces;
                traces.reserve(batch.size());
                for (const auto& r : batch) {
                    json stored = r;
                    stored.erase(replay_key);
                    traces.push_back({std::move(stored), false});
                }
                std::promise<std::string> done;
                auto outcome = done.get_future();
                writer->submit(std::move(traces),
                               [&done](std::string e, std::size_t) { done.set_value(std::move(e)); });
                error = outcome.get();
                return error.empty();
            }));
    }

    void put(std::vector<json> records) override { sender_->push_all(std::move(records)); }
    void put_within(std::vector<json> records, std::chrono::milliseconds limit) override {
        sender_->push_all_within(std::move(records), limit);
    }
    void close(std::chrono::milliseconds grace) override {
        sender_->close(grace, close_bound);
        writer_->stop();
    }

private:
    std::unique_ptr<StoreWorker> writer_;
    std::unique_ptr<BatchSender<json>> sender_;
};

class AggregatorSink final : public RecordSink {
public:
    AggregatorSink(const std::string& base_url, std::string key, std::size_t capacity,
                   std::chrono::milliseconds gather) {
        std::string url = join_url(base_url, "/api/traces");
        auto connection = std::make_shared<common::HttpConnection>();
        sender_ = std::make_unique<BatchSender<json>>(
            "relaying to the team aggregator", capacity, 500, gather,
            BatchSender<json>::all_or_nothing(
                [url, key, connection](const std::vector<json>& batch, std::string& error) {
                    json body = {{"traces", json::array()}};
                    for (const auto& r : batch) body["traces"].push_back(r);
                    auto req = common::json_post(url, dump(body), 10s);
                    if (!key.empty()) req.headers.emplace_back("X-API-Key", key);
                    auto res = connection->send(req);
                    if (res.success()) return true;
                    error = res.replied() ? fmt::format("status {}", res.status) : res.error;
                    return false;
                }));
    }

    void put(std::vector<json> records) override {
        // Without our private keys, for the outside world.
        for (auto& r : records) {
            if (!r.is_object()) continue;
            r.erase(replay_key);
            r.erase(capture_id_key);
            r.erase(raw_key);
        }
        sender_->push_all(std::move(records));
    }
    void close(std::chrono::milliseconds grace) override { sender_->close(grace, close_bound); }

private:
    std::unique_ptr<BatchSender<json>> sender_;
};

}  // namespace

void ServeTarget::look_again() {
    unsigned short now = port_.load();
    const unsigned short given = given_.load();
    const unsigned short found = locator_ ? common::read_serve_port(*locator_).value_or(given) : given;
    // A move told meanwhile (move_to) wins.
    if (found != now) port_.compare_exchange_strong(now, found);
}

std::unique_ptr<RecordSink> serve_sink(std::shared_ptr<ServeTarget> target, std::string capture_secret,
                                       std::size_t capacity, std::chrono::milliseconds gather,
                                       std::optional<std::size_t> capacity_bytes) {
    return std::make_unique<ServeSink>(std::move(target), std::move(capture_secret), capacity, gather,
                                       capacity_bytes.value_or(BatchSender<OutgoingRecord>::default_capacity_bytes));
}

std::unique_ptr<RecordSink> store_sink(const std::filesystem::path& db, std::size_t capacity,
                                       std::chrono::milliseconds gather) {
    auto store = TraceStore::open(db, TraceStore::Mode::ReadWrite);
    if (!store) {
        common::log_line(fmt::format("not writing records to the trace store {}: {}", db.string(), store.error()));
        return nullptr;
    }
    return std::make_unique<StoreSink>(std::move(*store), capacity, gather);
}

std::unique_ptr<RecordSink> aggregator_sink(const std::string& base_url, std::string api_key, std::size_t capacity,
                                            std::chrono::milliseconds gather) {
    return std::make_unique<AggregatorSink>(base_url, std::move(api_key), capacity, gather);
}

}  // namespace corvid::sidecar
