/*
 * Turns the HTTP side's requests into store work and the store's results back into responses and
 * feed frames. open_store opens four handles on one database (writer, reader, conformance checker,
 * checkpointer), each driven by its own worker, and must succeed before ingest, store or the job
 * calls, which dereference those workers. Work finished on a worker thread is posted back to the
 * network executor, so hub_, health_ and replays_ are only touched there. Store failures,
 * recoveries and capture losses update health_, which is logged at a limited rate and broadcast as
 * throttled "store" frames. close_store stops whichever workers exist.
 */
#include "serve/server.h"

#include <malloc.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <fmt/format.h>

#include <charconv>

#include "common/diagnostics.h"
#include "common/sidecar_protocol.h"
#include "conformance/conformance.h"
#include "oauth/oauth_client.h"
#include "sinks/record_sink.h"

namespace corvid::sidecar::serve {

namespace {

// {"type":"trace","data": before the record's own text.
const std::string trace_frame_head = fmt::format(R"({{"type":"{}","data":)", sidecar_protocol::frame::trace);

}  // namespace

// prepare_payload sets Content-Length from the dumped body; no-store keeps clients from caching
// answers.
Response json_response(http::status status, const json& body, unsigned version) {
    Response res{status, version};
    res.set(http::field::server, "corvid-sidecar");
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.body() = body.dump();
    res.prepare_payload();
    return res;
}

// The body is always {"ok":false,"error":message}.
Response error_response(http::status status, std::string_view message, unsigned version) {
    return json_response(status, json{{"ok", false}, {"error", message}}, version);
}

// Copies the first value of the field; nullopt when the request lacks it.
std::optional<std::string> header(const Request& req, http::field f) {
    auto it = req.find(f);
    if (it == req.end()) return std::nullopt;
    return std::string(it->value());
}

std::optional<std::string> header(const Request& req, std::string_view name) {
    auto it = req.find(name);
    if (it == req.end()) return std::nullopt;
    return std::string(it->value());
}

// Only origin-form targets (a path with an optional query) parse; anything else gives nullopt. The
// path stays percent-encoded, other query keys are ignored, and a repeated session or token key
// leaves the last one.
std::optional<Target> parse_target(std::string_view target) {
    auto parsed = boost::urls::parse_origin_form(target);
    if (!parsed) return std::nullopt;
    Target t;
    t.path = std::string(parsed->encoded_path());
    for (auto param : parsed->params()) {
        if (param.key == "session") t.session = std::string(param.value);
        if (param.key == "token") t.token = std::string(param.value);
    }
    return t;
}

// The OAuth state is the one handed in when given, else a fresh one; replay results go to every
// feed client, and conformance runs start through start_check and read the store version to tell
// whether the store changed.
Server::Server(asio::any_io_executor executor, const ServeOptions& options)
    : executor_(executor), options_(options), token_(options.token),
      replays_(executor, [this](const json& result) { broadcast_replay(result); }),
      oauth_(options.oauth ? options.oauth : std::make_shared<oauth::OAuthState>()),
      conformance_runs_(
          executor,
          [this](const std::optional<std::string>& session, auto done) { start_check(session, std::move(done)); },
          [this] { return store_version_.load(); }),
      store_quiet_(executor) {}

// The write check runs on the writer's handle before any other is opened, and all four opens
// finish before any member is set, so a failure at any step leaves no worker behind and
// close_store stays harmless.
Result<void> Server::open_store() {
    auto store = TraceStore::open(options_.db_path, TraceStore::Mode::ReadWrite);
    if (!store) return make_error(store.error());
    if (auto written = (*store)->check_writable(); !written) return written;
    auto reads = TraceStore::open(options_.db_path, TraceStore::Mode::ReadWrite);
    if (!reads) return make_error(reads.error());
    auto checkpoints = TraceStore::open(options_.db_path, TraceStore::Mode::ReadWrite);
    if (!checkpoints) return make_error(checkpoints.error());
    auto checks = TraceStore::open(options_.db_path, TraceStore::Mode::ReadWrite);
    if (!checks) return make_error(checks.error());
    checker_ = std::make_unique<StoreWorker>(std::move(*checks), nullptr);
    checkpointer_ = std::make_unique<Checkpointer>(std::move(*checkpoints));
    (*store)->feeds_live();
    (*store)->hand_off_checkpoints(
        [cp = checkpointer_.get()](int pages) {
            // A checkpoint is asked for only once the reported WAL size reaches wal_pages.
            if (pages >= Checkpointer::wal_pages) cp->request();
        },
        Checkpointer::bound_pages);
    writer_ = std::make_unique<StoreWorker>(std::move(*store), [this](std::vector<json> stored) {
        // Bumped for every stored batch, even one that yields no frame, so conformance runs can
        // tell the store moved.
        store_version_.fetch_add(1);
        // Frames are written straight from the stored records, on the
        // writer's thread, and broadcast as one batch. A record the feed has
        // shown already (posted again) comes as null, and goes out no more.
        auto frames = std::make_shared<std::vector<Frame>>();
        frames->reserve(stored.size());
        std::string text;
        for (const auto& rec : stored) {
            if (rec.is_null()) continue;
            // text is reused across records; each frame reads {"type":"trace","data":<record>}.
            text.assign(trace_frame_head);
            append_json(text, rec);
            text += '}';
            frames->push_back(std::make_shared<const std::string>(text));
        }
        if (frames->empty()) return;
        // The hub belongs to the network thread, so the batch is posted there rather than
        // broadcast from the writer's.
        asio::post(executor_, [this, frames] { hub_.broadcast(*frames); });
    });
    reader_ = std::make_unique<StoreWorker>(std::move(*reads), nullptr);
    return {};
}

// Each check lets this run after an open_store that failed partway or never ran.
void Server::close_store() {
    if (writer_) writer_->stop();
    if (reader_) reader_->stop();
    if (checker_) checker_->stop();
    if (checkpointer_) checkpointer_->stop();
}

// Non-object entries are skipped and replay_key is erased from every record; its data is kept only
// when trusted and parse_replay accepts it. Once stored, the record's integer req_id is remembered
// for replay on the executor; a missing or non-integer id drops it, and the weak pointer skips a
// Server already gone.
std::vector<IncomingTrace> Server::incoming(json& traces, bool trusted) {
    std::vector<IncomingTrace> out;
    std::weak_ptr<Server> weak = weak_from_this();
    for (auto& t : traces) {
        if (!t.is_object()) continue;
        IncomingTrace in{json(), false, nullptr};
        if (auto r = t.find(replay_key); trusted && r != t.end()) {
            if (auto info = parse_replay(*r)) {
                in.replayable = true;
                auto ex = executor_;
                in.on_stored = [weak, ex, info = std::move(*info)](const json& stored) {
                    auto id = stored.find("req_id");
                    if (id == stored.end() || !id->is_number_integer()) return;
                    asio::post(ex, [weak, info, id = id->get<std::int64_t>()] {
                        if (auto self = weak.lock()) self->replays_.remember(id, info);
                    });
                };
            }
        }
        t.erase(replay_key);
        in.record = std::move(t);
        out.push_back(std::move(in));
    }
    return out;
}

// Own records always count as trusted. done runs on the executor before health is updated, and at
// once when nothing was an object; a write error counts all n records as lost.
void Server::ingest(std::vector<json> records, std::function<void()> done) {
    json all(std::move(records));
    auto traces = incoming(all, true);
    if (traces.empty()) {
        if (done) done();
        return;
    }
    const std::size_t n = traces.size();
    writer_->submit(std::move(traces), [weak = weak_from_this(), ex = executor_, n, done = std::move(done)](
                                           std::string error, std::size_t) {
        asio::post(ex, [weak, n, error = std::move(error), done] {
            if (done) done();
            auto self = weak.lock();
            if (!self) return;
            if (error.empty())
                self->store_worked();
            else
                self->store_refused(n, error);
        });
    });
}

namespace {

// How often at most the feed hears of a growing count, and the log.
constexpr auto store_quiet_spell = std::chrono::milliseconds(250);
// How often at most an ongoing failure, or a growing dropped count, is logged again.
constexpr auto store_log_spell = std::chrono::seconds(10);

}  // namespace

// A new client hears of store health only when something is wrong; healthy clients get no store
// frame.
void Server::join_feed(FeedClient* client) {
    hub_.join(client);
    if (health_.failing || health_.dropped > 0) client->send({store_frame()});
}

Frame Server::store_frame() const {
    json data{{"ok", !health_.failing},
              {"error", health_.failing ? json(health_.error) : json(nullptr)},
              {"lost", health_.lost},
              {"dropped", health_.dropped}};
    return std::make_shared<const std::string>(json{{"type", sidecar_protocol::frame::store}, {"data", data}}.dump());
}

// At most one store frame per store_quiet_spell: calls during the quiet spell only set told_soon,
// and when it ends one more frame goes out with the latest state. Three failures within 100 ms
// give one frame at once and one at 250 ms.
void Server::tell_store() {
    if (health_.quiet) {
        health_.told_soon = true;
        return;
    }
    hub_.broadcast(store_frame());
    health_.quiet = true;
    store_quiet_.expires_after(store_quiet_spell);
    store_quiet_.async_wait([weak = weak_from_this()](const boost::system::error_code&) {
        auto self = weak.lock();
        if (!self) return;
        self->health_.quiet = false;
        if (std::exchange(self->health_.told_soon, false)) self->tell_store();
    });
}

// A new failure, or a change of error text, is logged at once and marks where counting starts; the
// same error is logged again at most every 10 s. With lost at 5 when failing began and batches of
// 3 then 4 refused, the second log line reads 5 + 3 + 4 - 5 = 7 records.
void Server::store_refused(std::size_t n, const std::string& error) {
    auto& h = health_;
    const auto now = std::chrono::steady_clock::now();
    const std::string path = options_.db_path.string();
    if (!h.failing || h.error != error) {
        if (!h.failing) h.lost_when_failing = h.lost;
        h.failing = true;
        h.error = error;
        h.logged = now;
        common::log_line(
            fmt::format("trace store {}: cannot store records ({}); they are lost until it can", path, error));
    } else if (now - h.logged >= store_log_spell) {
        h.logged = now;
        common::log_line(
            fmt::format("trace store {}: {} records lost so far ({})", path, h.lost + n - h.lost_when_failing, error));
    }
    h.lost += n;
    tell_store();
}

// word is "<id> <count>", where count is that capture's running total. Only growth is added: "a 7"
// then "a 10" adds 3, a later "a 5" adds nothing, and a first report of 0 creates no entry.
// Malformed words are ignored.
void Server::capture_dropped(std::string_view word) {
    const auto space = word.find(' ');
    if (space == std::string_view::npos || space == 0) return;
    const std::string_view id = word.substr(0, space), digits = word.substr(space + 1);
    std::uint64_t count = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (ec != std::errc() || end != digits.data() + digits.size()) return;
    auto& h = health_;
    auto it = h.dropped_by.find(id);
    if (it == h.dropped_by.end()) {
        if (count == 0) return;
        it = h.dropped_by.emplace(std::string(id), 0).first;
    }
    if (count <= it->second) return;
    h.dropped += count - it->second;
    it->second = count;
    const auto now = std::chrono::steady_clock::now();
    // A default time point means nothing was logged yet, so the first drop is logged at once.
    if (h.dropped_logged == std::chrono::steady_clock::time_point{} || now - h.dropped_logged >= store_log_spell) {
        h.dropped_logged = now;
        common::log_line(fmt::format("capture processes gave up {} records before they reached serve", h.dropped));
    }
    tell_store();
}

// Nothing is logged or broadcast unless the store was failing.
void Server::store_worked() {
    auto& h = health_;
    if (!h.failing) return;
    h.failing = false;
    h.error.clear();
    common::log_line(fmt::format("trace store {}: storing records again ({} lost meanwhile)", options_.db_path.string(),
                                 h.lost - h.lost_when_failing));
    tell_store();
}

namespace {

// Hands `traces` to the writer and answers once they are stored.
template <class Token>
auto async_store(StoreWorker& writer, std::vector<IncomingTrace> traces, Token&& token) {
    // The handler is moved into a shared_ptr so the worker's callback can be copied; the result is
    // posted back to the handler's own executor.
    return asio::async_initiate<Token, void(std::string, std::size_t)>(
        [&writer](auto handler, std::vector<IncomingTrace> traces) {
            auto ex = asio::get_associated_executor(handler);
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            writer.submit(std::move(traces), [ex, h](std::string error, std::size_t n) {
                asio::post(ex, [h, error = std::move(error), n]() mutable { (*h)(std::move(error), n); });
            });
        },
        token, std::move(traces));
}

// Runs a store job on a worker and answers with its error text (empty on
// success) and value.
template <class Token>
auto async_job(StoreWorker& worker, Job fn, Token&& token) {
    // On failure the error text is set and the value is null; on success the error is empty.
    return asio::async_initiate<Token, void(std::string, json)>(
        [&worker](auto handler, Job fn) {
            auto ex = asio::get_associated_executor(handler);
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            worker.run([ex, h, fn = std::move(fn)](TraceStore& store) {
                auto r = fn(store);
                std::string error = r ? std::string() : r.error();
                json value = r ? std::move(*r) : json(nullptr);
                asio::post(ex, [h, error = std::move(error), value = std::move(value)]() mutable {
                    (*h)(std::move(error), std::move(value));
                });
            });
        },
        token, std::move(fn));
}

}  // namespace

// A refusal answers 500 with the store's message; only a non-empty batch counts as proof that
// storing works again. "injected" is the count the writer reports, not the count handed.
awaitable<Response> Server::store(std::vector<IncomingTrace> traces, unsigned version) {
    const std::size_t handed = traces.size();
    auto [error, n] = co_await async_store(*writer_, std::move(traces), asio::use_awaitable);
    if (!error.empty()) {
        store_refused(handed, error);
        co_return error_response(http::status::internal_server_error, "storing failed: " + error, version);
    }
    if (handed > 0) store_worked();
    co_return json_response(http::status::ok, json{{"ok", true}, {"injected", n}}, version);
}

awaitable<JobResult> Server::on_writer(Job job) {
    // A job on the writer (a delete) may change the store.
    Job changing = [this, job = std::move(job)](TraceStore& s) {
        auto r = job(s);
        store_version_.fetch_add(1);
        return r;
    };
    auto [error, value] = co_await async_job(*writer_, std::move(changing), asio::use_awaitable);
    co_return JobResult{std::move(error), std::move(value)};
}

awaitable<JobResult> Server::on_reader(Job job) {
    auto [error, value] = co_await async_job(*reader_, std::move(job), asio::use_awaitable);
    co_return JobResult{std::move(error), std::move(value)};
}

// done runs on the network executor, and not at all if the Server is gone when the check ends.
void Server::start_check(const std::optional<std::string>& session, std::function<void(JobResult)> done) {
    Job job = [session](TraceStore& s) {
        auto report = check_conformance(s, session);
        // The check's memory (every request of a large store, for pairing)
        // was taken on the checker's thread, whose malloc arena keeps it
        // after it is freed: it goes back to the system between runs.
        ::malloc_trim(0);
        return report;
    };
    std::weak_ptr<Server> weak = weak_from_this();
    async_job(*checker_, std::move(job),
              asio::bind_executor(executor_, [weak, done = std::move(done)](std::string error, json value) {
                  if (weak.lock()) done(JobResult{std::move(error), std::move(value)});
              }));
}

// Sent to every feed client as {"type":<replay_result>,"data":result}.
void Server::broadcast_replay(const json& result) {
    hub_.broadcast(std::make_shared<const std::string>(
        json{{"type", sidecar_protocol::frame::replay_result}, {"data", result}}.dump()));
}

}  // namespace corvid::sidecar::serve
