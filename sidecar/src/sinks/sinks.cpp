#include "sinks/sinks.h"

#include <fmt/format.h>

#include <future>

#include "common/diagnostics.h"
#include "common/http_client.h"
#include "common/sidecar_protocol.h"
#include "sinks/batch_sender.h"
#include "store/store_worker.h"
#include "store/trace_store.h"

namespace corvid::sidecar {

namespace {

using json = nlohmann::json;
namespace platform = corvid::platform;
using namespace std::chrono_literals;

std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string join_url(std::string base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + std::string(path);
}

class ServeSink final : public RecordSink {
public:
    ServeSink(unsigned short port, std::string secret, std::size_t capacity, std::chrono::milliseconds gather) {
        std::string url = fmt::format("http://127.0.0.1:{}{}", port, sidecar_protocol::route::inject);
        // Posts follow each other closely: one connection serves them all.
        auto connection = std::make_shared<platform::HttpConnection>();
        sender_ = std::make_unique<BatchSender<OutgoingRecord>>(
            fmt::format("reporting to serve on port {}", port), capacity, 500, gather,
            [url, secret, connection](const std::vector<OutgoingRecord>& batch, std::string& error) {
                // serve takes at most 2 MiB per post: larger batches go in parts.
                constexpr std::size_t part_limit = 2000u << 10;
                static constexpr std::string_view head = "{\"traces\":[";
                auto post = [&](std::string& body) {
                    body += "]}";
                    auto req = platform::json_post(url, std::move(body), 5s);
                    if (!secret.empty()) req.headers.emplace_back(std::string(sidecar_protocol::capture_secret_header), secret);
                    auto res = connection->send(req);
                    body.assign(head);
                    if (res.success()) return true;
                    error = res.replied() ? fmt::format("status {}", res.status) : res.error;
                    return false;
                };
                std::string body(head);
                std::string dumped;
                for (const auto& item : batch) {
                    // serve keeps the capture id (it stores each message once)
                    // and takes replay data only with the secret.
                    const std::string* one = &item.text;
                    if (one->empty()) {
                        const json& r = item.record;
                        if (secret.empty() && r.contains(replay_key)) {
                            json copy = r;
                            copy.erase(replay_key);
                            dumped = dump(copy);
                        } else {
                            dumped = dump(r);
                        }
                        one = &dumped;
                    }
                    if (body.size() > head.size() && body.size() + one->size() + 3 > part_limit) {
                        if (!post(body)) return false;
                    }
                    if (body.size() > head.size()) body += ',';
                    body += *one;
                }
                return body.size() == head.size() || post(body);
            });
    }

    void put(std::vector<json> records) override {
        std::vector<OutgoingRecord> outgoing;
        outgoing.reserve(records.size());
        for (auto& r : records) outgoing.push_back({{}, std::move(r)});
        sender_->push_all(std::move(outgoing));
    }
    bool takes_texts() const override { return true; }
    void put_texts(std::vector<std::string> texts) override {
        std::vector<OutgoingRecord> outgoing;
        outgoing.reserve(texts.size());
        for (auto& text : texts) outgoing.push_back({std::move(text), {}});
        sender_->push_all(std::move(outgoing));
    }
    void close(std::chrono::milliseconds grace) override { sender_->close(grace); }

private:
    std::unique_ptr<BatchSender<OutgoingRecord>> sender_;
};

class StoreSink final : public RecordSink {
public:
    StoreSink(std::unique_ptr<TraceStore> store, std::size_t capacity, std::chrono::milliseconds gather)
        : writer_(std::make_unique<StoreWorker>(std::move(store), nullptr)) {
        StoreWorker* writer = writer_.get();
        sender_ = std::make_unique<BatchSender<json>>(
            "writing records to the store", capacity, 500, gather, [writer](const std::vector<json>& batch, std::string& error) {
                std::vector<IncomingTrace> traces;
                traces.reserve(batch.size());
                for (const auto& r : batch) {
                    json stored = r;
                    stored.erase(replay_key);
                    traces.push_back({std::move(stored), false});
                }
                std::promise<std::string> done;
                auto outcome = done.get_future();
                writer->submit(std::move(traces), [&done](std::string e, std::size_t) { done.set_value(std::move(e)); });
                error = outcome.get();
                return error.empty();
            });
    }

    void put(std::vector<json> records) override { sender_->push_all(std::move(records)); }
    // Written here and posted to serve: the store keeps each once.
    bool wants_capture_ids() const override { return true; }
    void close(std::chrono::milliseconds grace) override {
        sender_->close(grace);
        writer_->stop();
    }

private:
    std::unique_ptr<StoreWorker> writer_;
    std::unique_ptr<BatchSender<json>> sender_;
};

class AggregatorSink final : public RecordSink {
public:
    AggregatorSink(const std::string& base_url, std::string key, std::size_t capacity, std::chrono::milliseconds gather) {
        std::string url = join_url(base_url, "/api/traces");
        auto connection = std::make_shared<platform::HttpConnection>();
        sender_ = std::make_unique<BatchSender<json>>(
            "relaying to the team aggregator", capacity, 500, gather,
            [url, key, connection](const std::vector<json>& batch, std::string& error) {
                json body = {{"traces", json::array()}};
                for (const auto& r : batch) body["traces"].push_back(r);
                auto req = platform::json_post(url, dump(body), 10s);
                if (!key.empty()) req.headers.emplace_back("X-API-Key", key);
                auto res = connection->send(req);
                if (res.success()) return true;
                error = res.replied() ? fmt::format("status {}", res.status) : res.error;
                return false;
            });
    }

    void put(std::vector<json> records) override {
        // Without our private keys, for the outside world.
        for (auto& r : records) {
            if (!r.is_object()) continue;
            r.erase(replay_key);
            r.erase(capture_id_key);
        }
        sender_->push_all(std::move(records));
    }
    void close(std::chrono::milliseconds grace) override { sender_->close(grace); }

private:
    std::unique_ptr<BatchSender<json>> sender_;
};

}  // namespace

std::unique_ptr<RecordSink> serve_sink(unsigned short port, std::string capture_secret, std::size_t capacity,
                                       std::chrono::milliseconds gather) {
    return std::make_unique<ServeSink>(port, std::move(capture_secret), capacity, gather);
}

std::unique_ptr<RecordSink> store_sink(const std::filesystem::path& db, std::size_t capacity,
                                       std::chrono::milliseconds gather) {
    auto store = TraceStore::open(db, TraceStore::Mode::ReadWrite);
    if (!store) {
        platform::log_line(fmt::format("not writing records to the store: {}", store.error()));
        return nullptr;
    }
    return std::make_unique<StoreSink>(std::move(*store), capacity, gather);
}

std::unique_ptr<RecordSink> aggregator_sink(const std::string& base_url, std::string api_key, std::size_t capacity,
                                            std::chrono::milliseconds gather) {
    return std::make_unique<AggregatorSink>(base_url, std::move(api_key), capacity, gather);
}

}  // namespace corvid::sidecar
