#pragma once

// What serve's connections share: the options, the current token, the
// store's workers, the live feed's hub and the replays. It lives on the
// network thread; the store's workers hand their results back to it.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "serve/conformance_runs.h"
#include "serve/hub.h"
#include "serve/replay.h"
#include "serve/serve.h"
#include "store/store_worker.h"
#include "store/trace_store.h"

namespace corvid::sidecar::serve {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using json = nlohmann::json;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Bodies of the token-guarded API: an import batch holds records of up to
// 2,093,056 bytes each, in batches of about 800 KiB, so 16 MiB leaves room.
inline constexpr std::size_t api_body_limit = 16u << 20;
// One record of the largest size, wrapped in {"data": …}: 16 MiB of payload
// and the message's own text (16 MiB and 64 KiB), which their JSON string
// escapes may double, and the rest of the record.
inline constexpr std::size_t inject_body_limit = (64u << 20) + (256u << 10);

Response json_response(http::status status, const json& body, unsigned version = 11);
Response error_response(http::status status, std::string_view message, unsigned version = 11);
std::optional<std::string> header(const Request& req, http::field f);
std::optional<std::string> header(const Request& req, std::string_view name);

// A request target as the API reads it.
struct Target {
    std::string path;
    std::optional<std::string> session;  // ?session=
    std::optional<std::string> token;    // ?token=
    // The connection's two ends, as a capture proof covers them: set by the
    // session (empty over a stream without a socket).
    std::string client_end;
    std::string server_end;
};
std::optional<Target> parse_target(std::string_view target);

// A store job's outcome: its error text (empty on success) and value.
using Job = std::function<Result<json>(TraceStore&)>;
using JobResult = std::pair<std::string, json>;

class Server : public std::enable_shared_from_this<Server> {
public:
    Server(asio::any_io_executor executor, const ServeOptions& options);

    // Opens the writer, the reader and the checkpointer of the store.
    Result<void> open_store();
    // Writes out what was handed to the writer, then closes the store.
    void close_store();

    const ServeOptions& options() const { return options_; }
    asio::any_io_executor executor() const { return executor_; }
    const std::string& token() const { return token_; }
    void set_token(std::string token) { token_ = std::move(token); }
    Hub& hub() { return hub_; }
    oauth::OAuthState& oauth() { return *oauth_; }
    Replayer& replays() { return replays_; }

    // The records of a posted batch on their way to the store. Those of a
    // trusted capture (ours) keep what a replay of them needs, in memory.
    std::vector<IncomingTrace> incoming(json& traces, bool trusted);
    // Stores the records and answers {"ok":true,"injected":n} once they are
    // committed (and broadcast).
    awaitable<Response> store(std::vector<IncomingTrace> traces, unsigned version);
    // Records from this process's own capture (proxy mode): trusted, and
    // stored without an answer. Runs on the network thread; `done` too,
    // once the writer is through with them (stored or not).
    void ingest(std::vector<json> records, std::function<void()> done = {});

    // A job on the writer (after everything handed in before it) or on the
    // reader's connection.
    awaitable<JobResult> on_writer(Job job);
    awaitable<JobResult> on_reader(Job job);
    // The conformance check, on a connection of its own so that it holds up
    // no other query; one run is shared by everyone who asks while it runs.
    ConformanceRuns& conformance_runs() { return conformance_runs_; }

    void broadcast_replay(const json& result);

    // A live-feed client that may have frames now: it joins the hub, and is
    // told at once when storing fails.
    void join_feed(FeedClient* client);
    // What became of records handed to the writer (network thread): `n`
    // refused with `error`, or some stored. Every refused record is counted;
    // the feed and the log hear of it (see sidecar_protocol::frame::store).
    void store_refused(std::size_t n, const std::string& error);
    void store_worked();
    // A capture process's word on the records it gave up on
    // (capture_dropped_header's value): the feed and the log hear of more.
    void capture_dropped(std::string_view word);
    // Records this serve could not store since it started.
    std::uint64_t store_lost() const { return health_.lost; }

private:
    void start_check(const std::optional<std::string>& session, std::function<void(JobResult)> done);
    Frame store_frame() const;
    // Broadcasts the store's state now, or once the quiet spell after the
    // last broadcast is over.
    void tell_store();

    struct StoreHealth {
        bool failing = false;
        std::string error;
        std::uint64_t lost = 0;
        std::uint64_t lost_when_failing = 0;  // `lost` when the failure began
        std::chrono::steady_clock::time_point logged;
        // What capture processes gave up on: the latest count of each, and their sum.
        std::map<std::string, std::uint64_t, std::less<>> dropped_by;
        std::uint64_t dropped = 0;
        std::chrono::steady_clock::time_point dropped_logged;
        bool told_soon = false;  // a broadcast waits for the quiet spell to end
        bool quiet = false;      // the quiet spell after a broadcast runs
    };

    asio::any_io_executor executor_;
    ServeOptions options_;
    std::string token_;
    std::unique_ptr<StoreWorker> writer_;
    std::unique_ptr<StoreWorker> reader_;
    std::unique_ptr<StoreWorker> checker_;
    std::unique_ptr<Checkpointer> checkpointer_;
    Hub hub_;
    Replayer replays_;
    std::shared_ptr<oauth::OAuthState> oauth_;
    // Changes whenever the writer has committed something (on its thread,
    // before anyone is told of the change).
    std::atomic<std::uint64_t> store_version_{0};
    ConformanceRuns conformance_runs_;
    StoreHealth health_;
    asio::steady_timer store_quiet_;
};

}  // namespace corvid::sidecar::serve
