#include "store/trace_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <string_view>
#include <thread>

#include "common/diagnostics.h"
#include "common/json_limits.h"
#include "common/paths.h"
#include "common/sidecar_protocol.h"
#include "store/checked_message.h"

namespace corvid::sidecar {

namespace {

// The TraceRecord keys kept in columns of their own, in column order after
// `ts`. A value of another type than text or null goes to `extra_json`.
constexpr std::array<const char*, 10> text_keys = {
    "session_id",  "direction",   "transport",  "method",      "msg_id",
    "params_json", "result_json", "error_json", "server_name", "client",
};

// Each step brings the schema from version i to i + 1.
constexpr std::array<const char*, store_schema_version> migrations = {
    R"sql(
CREATE TABLE IF NOT EXISTS traces (
  id          INTEGER PRIMARY KEY,
  session_id  TEXT,
  ts          REAL NOT NULL,
  direction   TEXT,
  transport   TEXT,
  method      TEXT,
  msg_id      TEXT,
  req_id      INTEGER,
  params_json TEXT,
  result_json TEXT,
  error_json  TEXT,
  server_name TEXT,
  client      TEXT,
  extra_json  TEXT
);
CREATE INDEX IF NOT EXISTS traces_by_ts ON traces(ts);
CREATE INDEX IF NOT EXISTS traces_by_session ON traces(session_id, msg_id);
CREATE INDEX IF NOT EXISTS traces_by_method ON traces(method);
)sql",
    R"sql(
ALTER TABLE traces ADD COLUMN capture_id TEXT;
CREATE UNIQUE INDEX traces_by_capture ON traces(capture_id) WHERE capture_id IS NOT NULL;
)sql",
    R"sql(
ALTER TABLE traces ADD COLUMN raw_envelope TEXT;
CREATE INDEX traces_by_session_time ON traces(session_id, ts);
)sql",
    R"sql(
ALTER TABLE traces ADD COLUMN shown INTEGER;
)sql",
};

// The insert statement's parameter for one of text_keys, else 0 (for every
// key of every record stored: the length picks the few names to compare with).
constexpr int text_slot(std::string_view key) {
    switch (key.size()) {
        case 6: return key == "method" ? 5 : key == "msg_id" ? 6 : key == "client" ? 11 : 0;
        case 9: return key == "direction" ? 3 : key == "transport" ? 4 : 0;
        case 10: return key == "session_id" ? 1 : key == "error_json" ? 9 : 0;
        case 11: return key == "params_json" ? 7 : key == "result_json" ? 8 : key == "server_name" ? 10 : 0;
        default: return 0;
    }
}
static_assert([] {
    // Each text key has its own parameter, in column order after ts.
    constexpr std::array<int, 10> slots = {1, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    for (size_t i = 0; i < text_keys.size(); ++i) {
        if (text_slot(text_keys[i]) != slots[i]) return false;
    }
    return true;
}());

constexpr const char* select_columns =
    "id, session_id, ts, direction, transport, method, msg_id, req_id, params_json, result_json, "
    "error_json, server_name, client, extra_json";

std::optional<std::string> column_text(sqlite3_stmt* stmt, int col) {
    if (sqlite3_column_type(stmt, col) == SQLITE_NULL) return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
    return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, col)));
}

json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// A row read with select_columns back into the record it was stored from.
json row_to_record(sqlite3_stmt* stmt) {
    json rec = json::object();
    rec["session_id"] = text_or_null(column_text(stmt, 1));
    rec["ts"] = sqlite3_column_double(stmt, 2);
    rec["direction"] = text_or_null(column_text(stmt, 3));
    rec["transport"] = text_or_null(column_text(stmt, 4));
    rec["method"] = text_or_null(column_text(stmt, 5));
    rec["msg_id"] = text_or_null(column_text(stmt, 6));
    rec["req_id"] = sqlite3_column_type(stmt, 7) == SQLITE_NULL ? json(nullptr) : json(sqlite3_column_int64(stmt, 7));
    rec["params_json"] = text_or_null(column_text(stmt, 8));
    rec["result_json"] = text_or_null(column_text(stmt, 9));
    rec["error_json"] = text_or_null(column_text(stmt, 10));
    rec["server_name"] = text_or_null(column_text(stmt, 11));
    rec["client"] = text_or_null(column_text(stmt, 12));
    if (auto extra = column_text(stmt, 13)) {
        json more = json::parse(*extra, nullptr, false);
        if (more.is_object()) {
            for (auto& [k, v] : more.items()) rec[k] = v;
        }
    }
    return rec;
}

class StmtReset {
public:
    explicit StmtReset(sqlite3_stmt* s) : s_(s) {}
    ~StmtReset() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }

private:
    sqlite3_stmt* s_;
};

void bind_text(sqlite3_stmt* stmt, int idx, const std::string& text) {
    sqlite3_bind_text(stmt, idx, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

}  // namespace

double unix_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

namespace {

// A record in the form the store keeps and hands out: every TraceRecord key
// present (null when missing), `ts` a number (now when the record has none),
// `req_id` null, other keys kept as they came.
json normalized(json out, double now) {
    if (!out.is_object()) out = json::object();
    // One look-up per key: each runs for every record stored.
    auto& members = out.get_ref<json::object_t&>();
    for (const char* key : text_keys) members.try_emplace(key);
    auto [ts, added] = members.try_emplace("ts");
    ts->second = (!added && ts->second.is_number()) ? ts->second.get<double>() : now;
    members.insert_or_assign("req_id", nullptr);
    return out;
}

void append_string(std::string& out, const std::string& s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    const char* p = s.data();
    const char* end = p + s.size();
    while (p < end) {
        // The run of characters that stand as they are goes in one append.
        const char* run = p;
        while (p < end && static_cast<unsigned char>(*p) >= 0x20 && *p != '"' && *p != '\\') ++p;
        out.append(run, static_cast<size_t>(p - run));
        if (p == end) break;
        const auto c = static_cast<unsigned char>(*p++);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
        }
    }
    out += '"';
}

// Moves a record's raw text out of it; false when it has none (a value
// that is no text counts as none).
bool take_raw(json& rec, std::string& raw) {
    auto it = rec.find(raw_key);
    if (it == rec.end()) return false;
    const bool has = it->is_string();
    if (has) raw = std::move(it->get_ref<std::string&>());
    rec.erase(it);
    return has;
}

}  // namespace

namespace {

void append_value(std::string& out, const json& v, std::size_t depth) {
    // The store keeps nothing deeper (see set_aside_deep); a deeper level
    // that reaches here anyway is written as the text that says so, never
    // walked further.
    if (v.is_structured() && depth > corvid::json::max_json_depth) {
        append_string(out, std::string(corvid::json::too_deep_message));
        return;
    }
    switch (v.type()) {
        case json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [k, item] : v.items()) {
                if (!first) out += ',';
                first = false;
                append_string(out, k);
                out += ':';
                append_value(out, item, depth + 1);
            }
            out += '}';
            return;
        }
        case json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ',';
                first = false;
                append_value(out, item, depth + 1);
            }
            out += ']';
            return;
        }
        case json::value_t::string: append_string(out, v.get_ref<const std::string&>()); return;
        case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
        case json::value_t::number_integer: out += fmt::format_int(v.get<std::int64_t>()).str(); return;
        case json::value_t::number_unsigned: out += fmt::format_int(v.get<std::uint64_t>()).str(); return;
        // nlohmann's shortest round-trip form, so `ts` reads back the same.
        case json::value_t::number_float: out += v.dump(); return;
        case json::value_t::binary: out += v.dump(); return;
        case json::value_t::null:
        case json::value_t::discarded: out += "null"; return;
    }
}

// A value under a key of no column that nests deeper than a record may
// (the record itself is a level) is set aside: the key keeps the text that
// says so, and the rest of the record, and of its batch, is stored.
void set_aside_deep(json& v) {
    if (v.is_structured() && corvid::json::nested_too_deep(v, corvid::json::max_json_depth - 1))
        v = std::string(corvid::json::too_deep_message);
}

}  // namespace

void append_json(std::string& out, const json& v) { append_value(out, v, 1); }

Result<fs::path> default_db_path() {
    auto dir = common::app_data_dir();
    if (!dir) return make_error(dir.error());
    return *dir / sidecar_protocol::default_db_file_name;
}

Result<std::unique_ptr<TraceStore>> TraceStore::open(const fs::path& path, Mode mode) {
    int flags = SQLITE_OPEN_NOMUTEX;
    if (mode == Mode::ReadWrite) {
        flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
        if (path.has_parent_path()) {
            std::error_code ec;
            if (!fs::exists(path.parent_path(), ec)) {
                if (auto made = common::create_private_dirs(path.parent_path()); !made) {
                    return make_error(fmt::format("cannot create its folder: {}", made.error()));
                }
            }
        }
        // A new store is made private to its owner before SQLite opens it;
        // SQLite gives the -wal and -shm files the database's own mode. An
        // existing file keeps the mode it has.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    } else {
        flags |= SQLITE_OPEN_READONLY;
    }
    // Before the library's first use: no global count of its memory, which
    // would take a process-wide lock on every allocation.
    static const bool configured = [] { return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK; }();
    (void)configured;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        return make_error(msg);
    }
    std::unique_ptr<TraceStore> store(new TraceStore(db));
    sqlite3_busy_timeout(db, 5000);
    sqlite3_extended_result_codes(db, 1);
    if (mode == Mode::ReadWrite) {
        // A log started over keeps its file; the size limit cuts it back.
        if (auto r = store->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
                                 "PRAGMA journal_size_limit=16777216;");
            !r)
            return make_error(r.error());
        if (auto r = store->migrate(); !r) return make_error(r.error());
    } else {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr) != SQLITE_OK) {
            return make_error(store->last_error());
        }
        int version = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : 0;
        sqlite3_finalize(stmt);
        if (version > store_schema_version) {
            return make_error(
                fmt::format("it was written by a newer corvid-sidecar (schema {}; this one reads up to {})", version,
                            store_schema_version));
        }
    }
    return store;
}

TraceStore::~TraceStore() {
    for (sqlite3_stmt* s : {insert_stmt_, set_req_id_stmt_, recent_stmt_, latest_stmt_, delete_stmt_, get_stmt_,
                            by_capture_stmt_, show_stmt_}) {
        sqlite3_finalize(s);
    }
    sqlite3_close(db_);
}

std::string TraceStore::last_error() const { return sqlite3_errmsg(db_); }

Result<void> TraceStore::exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : last_error();
        sqlite3_free(err);
        return make_error(msg);
    }
    return {};
}

Result<sqlite3_stmt*> TraceStore::prepare(sqlite3_stmt*& slot, const char* sql) {
    if (slot == nullptr && sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr) != SQLITE_OK) {
        slot = nullptr;
        return make_error(last_error());
    }
    return slot;
}

Result<void> TraceStore::migrate() {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &stmt, nullptr) != SQLITE_OK)
        return make_error(last_error());
    int version = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : 0;
    sqlite3_finalize(stmt);
    if (version > store_schema_version) {
        return make_error(fmt::format("it was written by a newer corvid-sidecar (schema {}; this one knows up to {})",
                                      version, store_schema_version));
    }
    for (int v = version; v < store_schema_version; ++v) {
        if (auto r = exec("BEGIN IMMEDIATE"); !r) return r;
        auto step = exec(migrations[static_cast<size_t>(v)]);
        if (step) step = exec(fmt::format("PRAGMA user_version = {}", v + 1).c_str());
        if (!step) {
            (void)exec("ROLLBACK");
            return step;
        }
        if (auto r = exec("COMMIT"); !r) return r;
    }
    return {};
}

Result<std::vector<json>> TraceStore::insert(const std::vector<IncomingTrace>& traces) {
    std::vector<IncomingTrace> copy = traces;
    return insert_taking(copy);
}

void TraceStore::hand_off_checkpoints(std::function<void(int)> on_commit, int bound_pages) {
    on_commit_ = std::move(on_commit);
    bound_pages_ = bound_pages;
    sqlite3_wal_hook(
        db_,
        [](void* p, sqlite3*, const char*, int pages) {
            auto* self = static_cast<TraceStore*>(p);
            self->wal_pages_ = pages;
            // At the hold the other connection is left idle: a checkpoint
            // running there holds the lock the writer's truncation needs,
            // for which SQLite does not wait.
            if (self->bound_pages_ <= 0 || pages < 2 * self->bound_pages_) self->on_commit_(pages);
            return SQLITE_OK;
        },
        this);
}

void TraceStore::bound_wal() {
    // Below twice the bound the other connection starts the log over; the
    // writer's own checkpoint syncs the files, and every batch queued
    // behind it would wait for that.
    if (bound_pages_ <= 0 || wal_pages_ < 2 * bound_pages_ || wal_pages_ < next_bound_try_) return;
    // At twice the bound the writer holds the log there: it waits, up to a
    // few seconds, for the other connection's checkpoint and for readers,
    // rather than writing on (on a machine whose disk is slow to sync, a
    // passive checkpoint or a reader's query can run for seconds while
    // batches keep coming). A reader that outlasts that wait only slows
    // the writer: it waits again once the log has grown by an eighth more.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int rc = SQLITE_OK;
    for (;;) {
        sqlite3_busy_timeout(db_, 500);
        rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        sqlite3_busy_timeout(db_, 5000);
        if (rc != SQLITE_BUSY || std::chrono::steady_clock::now() >= give_up) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (rc == SQLITE_OK) {
        wal_pages_ = 0;
        next_bound_try_ = 0;
        return;
    }
    // Readers kept it from starting the log over (it is copied all the same,
    // and the next write after they finish starts it over); or it failed.
    next_bound_try_ = wal_pages_ + bound_pages_ / 8;
    if (rc != SQLITE_BUSY) common::log_line("truncating the trace store's log failed: " + last_error());
}

Result<void> TraceStore::checkpoint(int restart_pages) {
    int log = 0;
    int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, nullptr);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) return make_error(last_error());
    if (restart_pages <= 0 || log < restart_pages) return {};
    // The bulk is copied and synced already, while the writer wrote on.
    // With no busy wait SQLite takes the writer's lock only if it is free
    // (else this is one more passive checkpoint) and starts the log over
    // only if no reader is in it; a log copied whole is started over by
    // the writer's next commit once the readers are done. A writer whose
    // batches come back to back is seldom between them: from half as much
    // again this waits a moment for the writer's commit (never synced) and
    // for readers, so the writer's own truncation at twice the bound stays
    // the exception.
    sqlite3_busy_timeout(db_, log >= restart_pages + restart_pages / 2 ? 20 : 0);
    rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
    sqlite3_busy_timeout(db_, 5000);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) return make_error(last_error());
    return {};
}

Result<std::vector<json>> TraceStore::insert_taking(std::vector<IncomingTrace>& traces) {
    auto ins =
        prepare(insert_stmt_,
                "INSERT OR IGNORE INTO traces (session_id, ts, direction, transport, method, msg_id, req_id, "
                "params_json, result_json, error_json, server_name, client, extra_json, capture_id, raw_envelope, "
                "shown) VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
    if (!ins) return make_error(ins.error());
    // A record stored already: as it is stored, or, for the live feed, only
    // if the feed has not shown it yet (and from now on it has).
    auto dup = feeds_live_
                   ? prepare(show_stmt_, fmt::format("UPDATE traces SET shown = 1 WHERE capture_id = ?1 AND shown IS "
                                                     "NULL RETURNING {}",
                                                     select_columns)
                                             .c_str())
                   : prepare(by_capture_stmt_,
                             fmt::format("SELECT {} FROM traces WHERE capture_id = ?1", select_columns).c_str());
    if (!dup) return make_error(dup.error());
    auto upd = prepare(set_req_id_stmt_, "UPDATE traces SET req_id = id WHERE id = ?1");
    if (!upd) return make_error(upd.error());
    if (auto r = exec("BEGIN IMMEDIATE"); !r) return make_error(r.error());

    std::vector<json> stored;
    stored.reserve(traces.size());
    const double now = unix_now();
    for (auto& t : traces) {
        json rec = normalized(std::move(t.record), now);
        std::optional<std::string> capture_id;
        if (auto c = rec.find(capture_id_key); c != rec.end()) {
            if (c->is_string()) capture_id = c->get<std::string>();
            rec.erase(c);
        }
        std::string raw;
        bool has_raw = take_raw(rec, raw);
        json extra;  // an object once a key goes to it
        StmtReset reset(*ins);
        sqlite3_bind_double(*ins, 2, rec.find("ts")->get<double>());
        // Text keys go to their columns; whatever else the record holds
        // (a text key of another type included) goes to extra_json.
        for (auto& [k, v] : rec.items()) {
            if (k == "ts" || k == "req_id") continue;
            if (int slot = text_slot(k); slot != 0) {
                if (v.is_string()) {
                    bind_text(*ins, slot, v.get_ref<const std::string&>());
                    continue;
                }
                if (v.is_null()) continue;
            }
            set_aside_deep(v);
            extra[k] = v;
        }
        std::string extra_text;
        if (!extra.empty()) {
            append_json(extra_text, extra);
            bind_text(*ins, 12, extra_text);
        }
        if (capture_id) bind_text(*ins, 13, *capture_id);
        if (has_raw) bind_text(*ins, 14, raw);
        if (feeds_live_) sqlite3_bind_int(*ins, 15, 1);
        if (sqlite3_step(*ins) != SQLITE_DONE) {
            std::string msg = last_error();
            (void)exec("ROLLBACK");
            return make_error(msg);
        }
        if (capture_id && sqlite3_changes(db_) == 0) {
            // Stored already: hand out the stored one (none: shown already).
            StmtReset reset_dup(*dup);
            bind_text(*dup, 1, *capture_id);
            const int rc = sqlite3_step(*dup);
            if (rc != SQLITE_ROW && !(feeds_live_ && rc == SQLITE_DONE)) {
                std::string msg = last_error();
                (void)exec("ROLLBACK");
                return make_error(msg);
            }
            stored.push_back(rc == SQLITE_ROW ? row_to_record(*dup) : json(nullptr));
            continue;
        }
        if (t.replayable) {
            std::int64_t id = sqlite3_last_insert_rowid(db_);
            StmtReset reset_upd(*upd);
            sqlite3_bind_int64(*upd, 1, id);
            if (sqlite3_step(*upd) != SQLITE_DONE) {
                std::string msg = last_error();
                (void)exec("ROLLBACK");
                return make_error(msg);
            }
            rec["req_id"] = id;
        }
        stored.push_back(std::move(rec));
    }
    if (auto r = exec("COMMIT"); !r) {
        (void)exec("ROLLBACK");
        return make_error(r.error());
    }
    bound_wal();
    return stored;
}

Result<std::optional<json>> TraceStore::get(std::int64_t id) {
    auto stmt = prepare(get_stmt_, fmt::format("SELECT {} FROM traces WHERE id = ?1", select_columns).c_str());
    if (!stmt) return make_error(stmt.error());
    StmtReset reset(*stmt);
    sqlite3_bind_int64(*stmt, 1, id);
    int rc = sqlite3_step(*stmt);
    if (rc == SQLITE_ROW) return std::optional<json>(row_to_record(*stmt));
    if (rc != SQLITE_DONE) return make_error(last_error());
    return std::optional<json>();
}

Result<void> TraceStore::each_for_conformance(const std::optional<std::string>& session_id,
                                              const std::function<void(const CheckedMessage&)>& fn) {
    const char* columns = "SELECT id, ts, session_id, direction, method, msg_id, raw_envelope, extra_json FROM traces ";
    const std::string sql = session_id ? fmt::format("{} WHERE session_id = ?1 ORDER BY ts, id", columns)
                                       : fmt::format("{} ORDER BY ts, id", columns);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return make_error(last_error());
    if (session_id) bind_text(stmt, 1, *session_id);
    auto view = [stmt](int col) -> std::optional<std::string_view> {
        if (sqlite3_column_type(stmt, col) == SQLITE_NULL) return std::nullopt;
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
        return std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(stmt, col)));
    };
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        CheckedMessage m;
        m.trace_id = sqlite3_column_int64(stmt, 0);
        m.ts = sqlite3_column_double(stmt, 1);
        m.session_id = view(2);
        m.direction = view(3);
        m.method = view(4);
        m.msg_id = view(5);
        m.raw = view(6);
        m.extra_json = view(7);
        fn(m);
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) return make_error(last_error());
    return {};
}

Result<std::vector<json>> TraceStore::recent(std::uint32_t limit) {
    auto stmt = prepare(
        recent_stmt_, fmt::format("SELECT {} FROM traces ORDER BY ts DESC, id DESC LIMIT ?1", select_columns).c_str());
    if (!stmt) return make_error(stmt.error());
    StmtReset reset(*stmt);
    sqlite3_bind_int64(*stmt, 1, limit);
    std::vector<json> out;
    int rc;
    while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW) out.push_back(row_to_record(*stmt));
    if (rc != SQLITE_DONE) return make_error(last_error());
    std::reverse(out.begin(), out.end());
    return out;
}

Result<json> TraceStore::sessions() {
    auto collect = [&](const char* sql, const char* method, auto&& on_row) -> Result<void> {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) return make_error(last_error());
        if (method) sqlite3_bind_text(stmt, 1, method, -1, SQLITE_STATIC);
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) on_row(stmt);
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE) return make_error(last_error());
        return {};
    };
    // Sessions that hold a result of `method`: a response that names the
    // method itself, or one that answers a request of that method.
    const char* with_result =
        "SELECT q.session_id FROM traces q JOIN traces r ON r.session_id = q.session_id AND r.msg_id = q.msg_id "
        "WHERE q.method = ?1 AND q.direction = 'client->server' AND r.direction = 'server->client' "
        "AND r.result_json IS NOT NULL "
        "UNION SELECT session_id FROM traces WHERE method = ?1 AND direction = 'server->client' AND result_json IS NOT "
        "NULL";
    std::set<std::string> with_tools, with_caps;
    auto into = [](std::set<std::string>& set) {
        return [&set](sqlite3_stmt* s) {
            if (auto v = column_text(s, 0)) set.insert(*v);
        };
    };
    if (auto r = collect(with_result, "tools/list", into(with_tools)); !r) return make_error(r.error());
    if (auto r = collect(with_result, "initialize", into(with_caps)); !r) return make_error(r.error());
    json list = json::array();
    // Each session found by a step along the (session_id, ts) index and its
    // last time read off its end: a few lookups a session, however many
    // records each holds.
    auto r = collect(
        "WITH RECURSIVE ids(sid) AS (SELECT MIN(session_id) FROM traces UNION ALL "
        "SELECT (SELECT MIN(session_id) FROM traces WHERE session_id > ids.sid) FROM ids WHERE ids.sid IS NOT NULL) "
        "SELECT sid, (SELECT MAX(ts) FROM traces WHERE session_id = ids.sid) AS last FROM ids "
        "WHERE sid IS NOT NULL ORDER BY last DESC",
        nullptr, [&](sqlite3_stmt* s) {
            auto sid = column_text(s, 0).value_or("");
            list.push_back({{"session_id", sid},
                            {"has_tools", with_tools.count(sid) > 0},
                            {"has_caps", with_caps.count(sid) > 0}});
        });
    if (!r) return make_error(r.error());
    return json{{"sessions", std::move(list)}};
}

Result<std::optional<json>> TraceStore::latest_result(const std::string& session_id, const char* method) {
    auto stmt = prepare(latest_stmt_,
                        "SELECT r.result_json FROM traces r WHERE r.session_id = ?1 AND r.direction = 'server->client' "
                        "AND r.result_json IS NOT NULL AND (r.method = ?2 OR (r.method IS NULL AND r.msg_id IN "
                        "(SELECT q.msg_id FROM traces q WHERE q.session_id = ?1 AND q.direction = 'client->server' "
                        "AND q.method = ?2))) ORDER BY r.ts DESC, r.id DESC LIMIT 1");
    if (!stmt) return make_error(stmt.error());
    StmtReset reset(*stmt);
    bind_text(*stmt, 1, session_id);
    sqlite3_bind_text(*stmt, 2, method, -1, SQLITE_STATIC);
    int rc = sqlite3_step(*stmt);
    if (rc == SQLITE_DONE) return std::optional<json>();
    if (rc != SQLITE_ROW) return make_error(last_error());
    // A captured answer: one nested too deep to be walked counts as none.
    json v = corvid::json::parse_or_discarded(column_text(*stmt, 0).value_or(""));
    if (v.is_discarded()) return std::optional<json>();
    return std::optional<json>(std::move(v));
}

Result<json> TraceStore::session_results(const std::string& session_id) {
    auto tools = latest_result(session_id, "tools/list");
    if (!tools) return make_error(tools.error());
    auto init = latest_result(session_id, "initialize");
    if (!init) return make_error(init.error());
    json caps = nullptr;
    if (*init && (**init).is_object()) {
        auto it = (**init).find("capabilities");
        if (it != (**init).end() && it->is_object()) caps = *it;
    }
    return json{{"tools", *tools ? **tools : json(nullptr)}, {"capabilities", caps}};
}

Result<std::uint64_t> TraceStore::delete_session(const std::string& session_id) {
    auto stmt = prepare(delete_stmt_, "DELETE FROM traces WHERE session_id = ?1");
    if (!stmt) return make_error(stmt.error());
    StmtReset reset(*stmt);
    bind_text(*stmt, 1, session_id);
    if (sqlite3_step(*stmt) != SQLITE_DONE) return make_error(last_error());
    return static_cast<std::uint64_t>(sqlite3_changes64(db_));
}

Result<void> TraceStore::check_writable() {
    // Writing the schema version it already has commits a page: a store
    // that is read only, damaged or on a full disk fails here, not with the
    // first records.
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &stmt, nullptr) != SQLITE_OK)
        return make_error(last_error());
    const int version = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : 0;
    sqlite3_finalize(stmt);
    if (auto r = exec("BEGIN IMMEDIATE"); !r) return r;
    auto written = exec(fmt::format("PRAGMA user_version = {}", version).c_str());
    if (written) written = exec("COMMIT");
    if (!written) (void)exec("ROLLBACK");
    return written;
}

Result<std::uint64_t> TraceStore::count() {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT COUNT(*) FROM traces", -1, &stmt, nullptr) != SQLITE_OK)
        return make_error(last_error());
    std::uint64_t n = sqlite3_step(stmt) == SQLITE_ROW ? static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 0)) : 0;
    sqlite3_finalize(stmt);
    return n;
}

}  // namespace corvid::sidecar
