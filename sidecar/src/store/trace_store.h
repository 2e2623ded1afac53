#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace corvid::sidecar {

struct CheckedMessage;

namespace fs = std::filesystem;
using json = nlohmann::json;

// The version of the store's schema this build writes. Opening a store of a
// later version is refused; earlier ones are migrated step by step.
inline constexpr int store_schema_version = 4;

// A record's private key naming the captured message it came from: every
// capture gives each of its records one (sinks/fanout.h). A store keeps one
// row per capture id, so a message that reaches it twice (written by the
// relay itself and posted to serve, or posted again after a time-out) is
// stored once. It is never handed out.
inline constexpr const char* capture_id_key = "_capture_id";

// A captured record's private key holding its message's own text, as the
// capture saw it (the JSON-RPC envelope that the conformance check reads).
// The store keeps it in a column of its own (`raw_envelope`) and never hands
// it out: not in frames, the history or any other answer.
inline constexpr const char* raw_key = "_raw";

// One message on its way into the store.
struct IncomingTrace {
    IncomingTrace(json r = json(), bool can_replay = false, std::function<void(const json&)> stored = nullptr)
        : record(std::move(r)), replayable(can_replay), on_stored(std::move(stored)) {}

    json record;              // a JSON object with (some of) the TraceRecord keys
    bool replayable = false;  // a captured request that can be sent again
    // Called on the writer's thread with the record as stored, once its
    // batch is committed.
    std::function<void(const json& stored)> on_stored;
};

// Appends the same text as `value.dump()` (compact, keys in their sorted
// order), without building it through nlohmann's serializer: frames and
// extra keys are written this way for every stored record.
void append_json(std::string& out, const json& value);

// The current time in UNIX seconds with fraction.
double unix_now();

// `mcp-traces.db` in the application data folder.
Result<fs::path> default_db_path();

// One SQLite connection to the trace store. Not thread-safe: each thread
// that uses the store opens its own.
class TraceStore {
public:
    enum class Mode { ReadWrite, ReadOnly };

    // ReadWrite creates the file (and its folder) and brings the schema up to
    // date. ReadOnly never creates anything. Errors do not name the path:
    // the caller does.
    static Result<std::unique_ptr<TraceStore>> open(const fs::path& path, Mode mode);
    ~TraceStore();
    TraceStore(const TraceStore&) = delete;
    TraceStore& operator=(const TraceStore&) = delete;

    // Stores the records in one transaction and returns them as stored
    // (normalized, `req_id` set for replayable ones), in order. A record whose
    // capture id is already stored is not stored again: the stored one stands
    // in its place, or null on a connection that feeds the live feed when
    // the feed has shown it already.
    Result<std::vector<json>> insert(const std::vector<IncomingTrace>& traces);
    // The same, taking each record out of `traces` instead of copying it
    // (the rest of each IncomingTrace stays).
    Result<std::vector<json>> insert_taking(std::vector<IncomingTrace>& traces);

    // For serve's writer, whose stored records go out on the live feed: each
    // record it stores is marked as shown there, and one it finds stored
    // already is handed out once, the first time it comes here (after a
    // relay wrote it itself), and as null after that (a post sent again).
    void feeds_live() { feeds_live_ = true; }

    // Leaves the WAL's checkpoints to another connection: instead of
    // checkpointing itself, this one calls `on_commit` after each commit
    // with the WAL's size in pages, and that connection starts the log over
    // once it reaches `bound_pages` (see checkpoint). Only if the log
    // reaches twice that all the same (a reader or a slow disk kept the
    // other connection from it) does this one, after its commit, checkpoint
    // the log whole and truncate it itself, waiting for readers up to a few
    // seconds (see bound_wal).
    void hand_off_checkpoints(std::function<void(int wal_pages)> on_commit, int bound_pages);
    // Copies what it can of the WAL into the database without waiting for
    // readers or writers. When the log holds `restart_pages` or more (0:
    // never), it then catches up with the writer if the writer is between
    // transactions (from half as much again, waiting a moment for that):
    // it copies the rest and starts the log over, so the writer's next
    // commit writes from its start. The writer then waits for that short
    // copy only if its next batch comes meanwhile; it never syncs the
    // database itself.
    Result<void> checkpoint(int restart_pages = 0);
    // The WAL's size in pages after this connection's last commit.
    int wal_pages() const { return wal_pages_; }

    // The newest `limit` records by `ts`, oldest first.
    Result<std::vector<json>> recent(std::uint32_t limit);

    // {"sessions":[{"session_id","has_tools","has_caps"}]}, most recent first.
    Result<json> sessions();

    // {"tools": latest tools/list result or null, "capabilities": latest
    // initialize capabilities or null}.
    Result<json> session_results(const std::string& session_id);

    // Removes every record of the session; returns how many.
    Result<std::uint64_t> delete_session(const std::string& session_id);

    Result<std::uint64_t> count();

    // Commits a write: whether the store takes records at all (read only,
    // damaged or full fail here).
    Result<void> check_writable();

    // The record stored under `id`, if there is one.
    Result<std::optional<json>> get(std::int64_t id);

    // Calls `fn` with every record (the session's only, when one is given)
    // in time order, as the conformance check reads it (conformance/conformance.h).
    Result<void> each_for_conformance(const std::optional<std::string>& session_id,
                                      const std::function<void(const CheckedMessage&)>& fn);

private:
    explicit TraceStore(sqlite3* db) : db_(db) {}
    Result<void> migrate();
    Result<void> exec(const char* sql);
    Result<sqlite3_stmt*> prepare(sqlite3_stmt*& slot, const char* sql);
    std::string last_error() const;
    Result<std::optional<json>> latest_result(const std::string& session_id, const char* method);
    void bound_wal();

    sqlite3* db_ = nullptr;
    bool feeds_live_ = false;
    std::function<void(int)> on_commit_;
    int bound_pages_ = 0;
    int wal_pages_ = 0;
    // The WAL's size at which a truncation that found readers is tried
    // again, so a long read costs the writer one short wait, not one a batch.
    int next_bound_try_ = 0;
    sqlite3_stmt* insert_stmt_ = nullptr;
    sqlite3_stmt* set_req_id_stmt_ = nullptr;
    sqlite3_stmt* recent_stmt_ = nullptr;
    sqlite3_stmt* latest_stmt_ = nullptr;
    sqlite3_stmt* delete_stmt_ = nullptr;
    sqlite3_stmt* get_stmt_ = nullptr;
    sqlite3_stmt* by_capture_stmt_ = nullptr;
    sqlite3_stmt* show_stmt_ = nullptr;
};

}  // namespace corvid::sidecar
