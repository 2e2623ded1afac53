// The serve verb: one loopback listener for the HTTP API and the live
// WebSocket, over the trace store. Networking (sessions, the feed, replays)
// runs on one thread with C++20 coroutines; the store's writes and reads
// each have a thread of their own.
#include "serve/serve.h"

#include <signal.h>

#include <boost/asio.hpp>

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>

#include "common/diagnostics.h"
#include "common/sidecar_protocol.h"
#include "net/listen.h"
#include "serve/listener.h"
#include "serve/server.h"
#include "serve/watch.h"
#include "sinks/batch_sender.h"
#include "sinks/record_sink.h"

namespace corvid::sidecar {

struct ServeRun::State {
    explicit State(const ServeOptions& o)
        : options(o), server(std::make_shared<serve::Server>(ioc.get_executor(), o)) {}

    ServeOptions options;
    boost::asio::io_context ioc{1};
    std::shared_ptr<serve::Server> server;
    // Guards `ended` and `in_store` against the sink's threads.
    std::mutex mutex;
    bool ended = false;
    // The bytes of own records handed to the store and not yet through
    // (RecordBytes), and their change.
    std::size_t in_store = 0;
    std::condition_variable store_moved;
};

namespace {

namespace asio = boost::asio;

// Own records on their way to the store, beyond which a capture that would
// rather wait (put_within) is held up: room for a few of the largest.
constexpr std::size_t own_records_bound = 64u << 20;

// Hands records to the network thread, which stores them.
class OwnCaptureSink final : public RecordSink {
public:
    explicit OwnCaptureSink(std::shared_ptr<ServeRun::State> state) : state_(std::move(state)) {}

    void put(std::vector<nlohmann::json> records) override {
        std::lock_guard lock(state_->mutex);
        if (state_->ended) return;
        asio::post(state_->ioc, [server = state_->server, records = std::move(records)]() mutable {
            server->ingest(std::move(records));
        });
    }
    // Waits up to `limit` while the store is behind by own_records_bound,
    // then hands the records on all the same.
    void put_within(std::vector<nlohmann::json> records, std::chrono::milliseconds limit) override {
        std::size_t bytes = 0;
        for (const auto& r : records) bytes += RecordBytes{}(r);
        std::unique_lock lock(state_->mutex);
        state_->store_moved.wait_for(lock, limit, [&] {
            return state_->ended || state_->in_store == 0 || state_->in_store + bytes <= own_records_bound;
        });
        if (state_->ended) return;
        state_->in_store += bytes;
        asio::post(state_->ioc, [state = state_, records = std::move(records), bytes]() mutable {
            state->server->ingest(std::move(records), [state, bytes] {
                std::lock_guard lock(state->mutex);
                state->in_store -= bytes;
                state->store_moved.notify_all();
            });
        });
    }
    void close(std::chrono::milliseconds) override {}

private:
    std::shared_ptr<ServeRun::State> state_;
};

}  // namespace

ServeRun::ServeRun(const ServeOptions& options) : state_(std::make_shared<State>(options)) {}

ServeRun::~ServeRun() {
    std::lock_guard lock(state_->mutex);
    state_->ended = true;
    state_->store_moved.notify_all();
}

std::unique_ptr<RecordSink> ServeRun::own_capture_sink() { return std::make_unique<OwnCaptureSink>(state_); }

int ServeRun::run() {
    auto& ioc = state_->ioc;
    const auto& options = state_->options;
    auto& server = state_->server;
    auto end = [this] {
        std::lock_guard lock(state_->mutex);
        state_->ended = true;
    };
    ::signal(SIGPIPE, SIG_IGN);
    // Signals are caught from the start, so one during the bind retry still
    // ends the run cleanly.
    asio::signal_set signals(ioc, SIGTERM, SIGINT);

    // The store first: a serve that cannot store anything never takes the
    // port, where it would pass for another program until it ends.
    if (auto r = server->open_store(); !r) {
        end();
        common::log_line(
            fmt::format("{}{}: {}", sidecar_protocol::store_unusable_prefix, options.db_path.string(), r.error()));
        server->close_store();
        return sidecar_protocol::store_unusable_exit_code;
    }
    boost::system::error_code bind_error;
    auto acceptor = net::listen_with_retry(ioc, options.port, options.bind_retry_ms, {}, &bind_error);
    if (!acceptor) {
        end();
        common::log_line(acceptor.error());
        // The supervisor names the port to the user from this line; the exit
        // code stays that of any other failed start.
        if (bind_error == asio::error::address_in_use)
            common::log_line(fmt::format(fmt::runtime(sidecar_protocol::port_in_use_format), options.port));
        server->close_store();
        return 1;
    }
    if (options.token.empty())
        common::log_line(fmt::format("{} is not set: every API request and {} will be refused",
                                     sidecar_protocol::auth_token_env, sidecar_protocol::route::live_feed));

    bool stopped = false;
    auto stop = [&](std::string why) {
        if (stopped) return;
        stopped = true;
        common::log_line(why);
        boost::system::error_code ignored;
        acceptor->close(ignored);
        signals.cancel();
        ioc.stop();
    };
    signals.async_wait([&](const boost::system::error_code& ec, int sig) {
        if (!ec) stop(fmt::format("received {}; stopping", sig == SIGTERM ? "SIGTERM" : "SIGINT"));
    });
    serve::StopFn stop_fn = stop;
    if (options.parent_pid) asio::co_spawn(ioc, serve::watch_parent(*options.parent_pid, stop_fn), asio::detached);
    if (options.stop_at_stdin_end) serve::watch_stdin(ioc, stop_fn);
    asio::co_spawn(ioc, serve::listen(std::move(*acceptor), server), asio::detached);
    common::log_line(fmt::format("listening on 127.0.0.1:{}; trace store {}", options.port, options.db_path.string()));
    ioc.run();
    end();
    // Whatever was handed to the writer is written before the store closes.
    server->close_store();
    return 0;
}

int run_serve(const ServeOptions& options) {
    ServeRun run(options);
    return run.run();
}

}  // namespace corvid::sidecar
