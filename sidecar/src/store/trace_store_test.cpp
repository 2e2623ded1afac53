#include "store/trace_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "common/json_limits.h"
#include "common/testing/deep_json.h"
#include "common/testing/test_support.h"
#include "conformance/conformance.h"
#include "store/store_worker.h"
#include "verbs/verbs.h"

namespace corvid::sidecar {
namespace {

using corvid::testing::TempDir;

json rec(std::string sid, double ts, std::string dir, json method, json msg_id, json result = nullptr) {
    return {{"session_id", sid}, {"ts", ts},         {"direction", dir},     {"transport", "http"},
            {"method", method},  {"msg_id", msg_id}, {"result_json", result}};
}

std::vector<IncomingTrace> wrap(std::vector<json> records) {
    std::vector<IncomingTrace> out;
    for (auto& r : records) out.push_back({std::move(r), false});
    return out;
}

// The `batch`th of a steady poster's batches: 100 responses of about 400
// bytes each.
std::vector<IncomingTrace> batch_of_100(int batch) {
    const std::string text(300, 'x');
    std::vector<json> records;
    for (int i = 0; i < 100; ++i)
        records.push_back(
            rec("s", batch * 100 + i, "server->client", nullptr, std::to_string(i), json{{"text", text}}));
    return wrap(std::move(records));
}

// Frames are written by append_json and read by the page, which dedupes on
// `ts` as it stands in the store: the text must be nlohmann's own, byte for byte.
TEST(AppendJson, WritesWhatDumpWrites) {
    const std::vector<json> cases = {
        nullptr,
        true,
        false,
        0,
        -7,
        std::int64_t{-9007199254740991},
        std::uint64_t{18446744073709551615u},
        1.0,
        0.1,
        -0.0,
        1e300,
        1765800000.123456,
        5e-324,
        std::nan(""),
        HUGE_VAL,
        "",
        "plain",
        "quote \" backslash \\ slash /",
        "\b\f\n\r\t",
        std::string("\x01\x1f\x7f", 3),
        std::string("nul\0in", 6),
        "caf\u00e9 \u2603 \U0001F600",
        json::array(),
        json::object(),
        json::array({1, "a", nullptr, json::array({json::object()})}),
        json{{"z", 1}, {"a", {{"nested", "x\ny"}}}, {"m", json::array({1.5, false})}},
        json::parse(R"({"session_id":"s","ts":1.5,"params_json":"{\"a\":\"\\u0000\"}","bench_t0":123})"),
    };
    for (const auto& v : cases) {
        std::string out = "prefix:";
        append_json(out, v);
        EXPECT_EQ(out, "prefix:" + v.dump()) << v.dump();
    }
}

// A frame is written whole up to the limit; past it, the deeper levels are
// the text that says so, never walked.
TEST(AppendJson, WritesValuesToTheLimitAndMarksWhatLiesPastIt) {
    for (const auto& c : corvid::testing::deep_message_cases()) {
        SCOPED_TRACE(c.name);
        const json v = json::parse(c.text);
        std::string out;
        append_json(out, v);
        EXPECT_FALSE(corvid::json::nested_too_deep(out));
        if (c.too_deep()) {
            EXPECT_NE(out.find("\"nested deeper than 512 levels\""), std::string::npos);
        } else {
            EXPECT_TRUE(out == v.dump());
        }
    }
}

std::unique_ptr<TraceStore> open_rw(const fs::path& p) {
    auto s = TraceStore::open(p, TraceStore::Mode::ReadWrite);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return std::move(*s);
}

TEST(TraceStore, RecordsComeBackExactlyWithExtraKeysAndNoReqId) {
    TempDir dir;
    auto store = open_rw(dir / "sub" / "t.db");
    json in = rec("s1", 1700000000.123456789, "client->server", "tools/call", "7");
    in["req_id"] = 99;  // an injected id is never taken over
    in["custom"] = {{"a", 1}};
    in["msg_id_extra"] = json::array();
    json odd = {{"session_id", "s1"}, {"msg_id", 7}, {"direction", "client->server"}};  // no ts, a number id
    auto stored = store->insert(wrap({in, odd}));
    ASSERT_TRUE(stored) << stored.error();
    auto back = store->recent(10);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 2u);
    EXPECT_EQ((*back)[0], (*stored)[0]);
    EXPECT_EQ((*back)[1], (*stored)[1]);
    EXPECT_EQ((*back)[0]["ts"].get<double>(), 1700000000.123456789);
    EXPECT_EQ((*back)[0]["ts"].dump(), (*stored)[0]["ts"].dump());
    EXPECT_TRUE((*back)[0]["req_id"].is_null());
    EXPECT_EQ((*back)[0]["custom"], in["custom"]);
    EXPECT_TRUE((*back)[0]["server_name"].is_null());
    EXPECT_EQ((*back)[1]["msg_id"], 7);  // kept as it came
    EXPECT_TRUE((*back)[1]["ts"].is_number());
}

// A key of no column is written out as JSON: a value nested deeper than a
// record may hold (the record is a level of its own) is set aside, and the
// rest of the record and of its batch is stored.
TEST(TraceStore, AValueNestedTooDeepIsSetAsideAndItsBatchIsStored) {
    using corvid::testing::Nest;
    using corvid::testing::nested;
    TempDir dir;
    auto store = open_rw(dir / "t.db");
    struct Case {
        std::size_t levels;
        Nest kind;
        const char* key;
    };
    std::vector<Case> cases;
    for (std::size_t levels : {corvid::json::max_json_depth - 1, corvid::json::max_json_depth, std::size_t{100000}}) {
        for (Nest kind : {Nest::arrays, Nest::objects}) {
            // An unknown key, and a column's key holding no text.
            for (const char* key : {"x_extra", "params_json"}) cases.push_back({levels, kind, key});
        }
    }
    std::vector<json> batch;
    double ts = 1;
    for (const auto& c : cases) {
        json r = rec("deep", ts++, "client->server", "tools/call", std::to_string(batch.size()));
        r[c.key] = json::parse(nested(c.levels, c.kind));
        batch.push_back(std::move(r));
    }
    batch.push_back(rec("deep", ts++, "client->server", "ping", "last"));
    // As the writer stores them: taken, never copied.
    auto traces = wrap(std::move(batch));
    auto stored = store->insert_taking(traces);
    ASSERT_TRUE(stored) << stored.error();
    auto back = store->recent(100);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), cases.size() + 1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(fmt::format("{} levels under {}", c.levels, c.key));
        for (const json* r : {&(*back)[i], &(*stored)[i]}) {
            const json& v = (*r)[c.key];
            EXPECT_EQ((*r)["msg_id"], std::to_string(i));
            if (c.levels < corvid::json::max_json_depth) {
                EXPECT_TRUE(v.is_structured());
                EXPECT_FALSE(corvid::json::nested_too_deep(v, c.levels));
                EXPECT_TRUE(corvid::json::nested_too_deep(v, c.levels - 1));
            } else {
                EXPECT_EQ(v, "nested deeper than 512 levels");
            }
        }
    }
    EXPECT_EQ(back->back()["msg_id"], "last");

    // A captured answer too deep to be handed out counts as none.
    ASSERT_TRUE(store->insert(wrap({rec("d", 1, "client->server", "tools/list", "1"),
                                    rec("d", 2, "server->client", nullptr, "1", nested(100000, Nest::objects))})));
    auto results = store->session_results("d");
    ASSERT_TRUE(results) << results.error();
    EXPECT_TRUE((*results)["tools"].is_null());
}

TEST(TraceStore, ReplayableRecordsGetTheirOwnId) {
    TempDir dir;
    auto store = open_rw(dir / "t.db");
    std::vector<IncomingTrace> in = {{rec("s", 1, "client->server", "tools/call", "1"), true},
                                     {rec("s", 2, "server->client", nullptr, "1"), false}};
    auto stored = store->insert(in);
    ASSERT_TRUE(stored);
    EXPECT_TRUE((*stored)[0]["req_id"].is_number_integer());
    EXPECT_TRUE((*stored)[1]["req_id"].is_null());
    EXPECT_EQ((*store->recent(5))[0]["req_id"], (*stored)[0]["req_id"]);
}

TEST(TraceStore, RecentIsTheNewestOldestFirst) {
    TempDir dir;
    auto store = open_rw(dir / "t.db");
    std::vector<json> many;
    for (int i = 0; i < 1000; ++i) many.push_back(rec("s", 1000.0 - i, "client->server", "ping", std::to_string(i)));
    ASSERT_TRUE(store->insert(wrap(many)));
    auto r = store->recent(300);
    ASSERT_EQ(r->size(), 300u);
    EXPECT_EQ((*r)[0]["ts"], 701.0);
    EXPECT_EQ((*r)[299]["ts"], 1000.0);
}

TEST(TraceStore, SessionsAndResultsFollowInitializeAndToolsList) {
    TempDir dir;
    auto store = open_rw(dir / "t.db");
    ASSERT_TRUE(store->insert(wrap({
        rec("a", 1, "client->server", "initialize", "1"),
        rec("a", 2, "server->client", nullptr, "1", R"({"capabilities":{"tools":{}},"protocolVersion":"x"})"),
        rec("a", 3, "client->server", "tools/list", "2"),
        rec("a", 4, "server->client", nullptr, "2", R"({"tools":[{"name":"old"}]})"),
        rec("a", 5, "client->server", "tools/list", "3"),
        rec("a", 6, "server->client", nullptr, "3", R"({"tools":[{"name":"new"}]})"),
        // Another session's response with the same id answers nothing here.
        rec("b", 7, "server->client", nullptr, "2", R"({"tools":[{"name":"stray"}]})"),
        // Demo traffic repeats the method on responses.
        rec("c", 8, "client->server", "tools/list", "x"),
        rec("c", 9, "server->client", "tools/list", "x", R"({"tools":[]})"),
    })));
    auto s = store->sessions();
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ((*s)["sessions"], json::parse(R"([
        {"session_id":"c","has_tools":true,"has_caps":false},
        {"session_id":"b","has_tools":false,"has_caps":false},
        {"session_id":"a","has_tools":true,"has_caps":true}])"));
    auto a = store->session_results("a");
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)["tools"], json::parse(R"({"tools":[{"name":"new"}]})"));
    EXPECT_EQ((*a)["capabilities"], json::parse(R"({"tools":{}})"));
    auto b = store->session_results("b");
    EXPECT_TRUE((*b)["tools"].is_null());
    EXPECT_TRUE((*b)["capabilities"].is_null());
}

TEST(TraceStore, DeleteSessionRemovesExactlyThatSession) {
    TempDir dir;
    auto store = open_rw(dir / "t.db");
    ASSERT_TRUE(
        store->insert(wrap({rec("a", 1, "client->server", "ping", "1"), rec("a", 2, "server->client", nullptr, "1"),
                            rec("a'", 3, "client->server", "ping", "1"), rec("b", 4, "client->server", "ping", "1")})));
    EXPECT_EQ(*store->delete_session("a"), 2u);
    EXPECT_EQ(*store->delete_session("a"), 0u);
    EXPECT_EQ(*store->count(), 2u);
}

TEST(TraceStore, RefusesAStoreOfALaterSchema) {
    TempDir dir;
    { auto store = open_rw(dir / "t.db"); }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "t.db").c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    for (auto mode : {TraceStore::Mode::ReadWrite, TraceStore::Mode::ReadOnly}) {
        auto s = TraceStore::open(dir / "t.db", mode);
        ASSERT_FALSE(s);
        EXPECT_NE(s.error().find("newer"), std::string::npos);
    }
    EXPECT_FALSE(get_traces(dir / "t.db", 5)["ok"].get<bool>());
}

fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

TEST(TraceStore, ANewStoreAndItsWalAndShmAreTheOwnersAloneAndAnOldOneKeepsItsMode) {
    TempDir dir;
    // The usual umask would give 0644.
    const mode_t old_mask = ::umask(022);
    const auto db = dir / "custom" / "t.db";
    {
        auto store = open_rw(db);
        ASSERT_TRUE(store->insert(wrap({rec("s", 1, "client->server", "tools/call", "1")})));
        for (const char* suffix : {"", "-wal", "-shm"}) {
            fs::path p = db.string() + suffix;
            ASSERT_TRUE(fs::exists(p)) << p;
            EXPECT_EQ(mode_of(p), fs::perms::owner_read | fs::perms::owner_write) << p;
        }
    }
    const auto shared = dir / "shared.db";
    corvid::testing::write_file(shared, "");
    fs::permissions(shared, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    { auto store = open_rw(shared); }
    EXPECT_EQ(mode_of(shared), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ::umask(old_mask);
}

TEST(GetTraces, MissingStoreIsEmptyAndCreatesNothing) {
    TempDir dir;
    auto out = get_traces(dir / "none" / "t.db", 300);
    EXPECT_EQ(out, json::parse(R"({"ok":true,"traces":[],"count":0,"error":null})"));
    EXPECT_FALSE(fs::exists(dir / "none"));
    corvid::testing::write_file(dir / "junk.db", "this is not a database at all, not even close........");
    auto junk = get_traces(dir / "junk.db", 3);
    EXPECT_FALSE(junk["ok"].get<bool>());
    EXPECT_TRUE(junk["error"].is_string());
}

TEST(TraceStore, AMessageWithAKnownCaptureIdIsStoredOnce) {
    TempDir dir;
    auto store = open_rw(dir / "t.db");
    json a = rec("s", 1, "client->server", "ping", "1");
    a[capture_id_key] = "run-1:1";
    json b = rec("s", 2, "server->client", nullptr, "1");
    b[capture_id_key] = "run-1:2";
    ASSERT_TRUE(store->insert(wrap({a})));
    // The second writer of the same message, and a new one in the same batch.
    auto again = store->insert(wrap({a, b, b}));
    ASSERT_TRUE(again) << again.error();
    ASSERT_EQ(again->size(), 3u);
    EXPECT_EQ((*again)[0]["method"], "ping");
    EXPECT_FALSE((*again)[0].contains(capture_id_key));
    EXPECT_EQ(*store->count(), 2u);
    auto all = store->recent(10);
    ASSERT_TRUE(all);
    for (const auto& r : *all) EXPECT_FALSE(r.contains(capture_id_key)) << r.dump();
    // Records without one are never merged.
    ASSERT_TRUE(store->insert(
        wrap({rec("s", 3, "client->server", "x", nullptr), rec("s", 3, "client->server", "x", nullptr)})));
    EXPECT_EQ(*store->count(), 4u);
}

// A steady writer with its checkpointer beside it, as serve runs them, and
// a reader asking all the while: passive checkpoints alone never catch up
// with the writer, so unless the log is started over it only grows (to
// about 35 MiB here). A bound of 4 MiB (1,024 pages) here.
TEST(TraceStore, TheLogStaysBoundedUnderASteadyWriterAndAReader) {
    TempDir dir;
    const fs::path path = dir / "t.db";
    auto writer = open_rw(path);
    auto reader = open_rw(path);
    const int bound_pages = 1024;
    Checkpointer checkpointer(open_rw(path), bound_pages);
    writer->hand_off_checkpoints(
        [&](int pages) {
            if (pages >= Checkpointer::wal_pages) checkpointer.request();
        },
        bound_pages);
    std::atomic<bool> done{false};
    std::thread reads([&] {
        while (!done) {
            ASSERT_TRUE(reader->sessions());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const std::string text(300, 'x');
    fs::path wal = path;
    wal += "-wal";
    std::uintmax_t peak = 0;
    for (int batch = 0; batch < 400; ++batch) {
        std::vector<json> records;
        for (int i = 0; i < 250; ++i) {
            records.push_back(rec(fmt::format("s{}", batch % 50), batch * 250 + i, "server->client", nullptr,
                                  std::to_string(i), json{{"text", text}}));
        }
        ASSERT_TRUE(writer->insert(wrap(std::move(records))));
        std::error_code ec;
        peak = std::max(peak, fs::file_size(wal, ec));
    }
    done = true;
    reads.join();
    // The writer's hold at twice the bound and the batch that crossed it
    // (about 120 KiB).
    EXPECT_LE(peak, 2u * bound_pages * 4096 + 192 * 1024) << "the log reached " << peak << " bytes";
    EXPECT_EQ(*writer->count(), 100000u);
}

// SQLite's default file layer, with each sync of a database file (not of
// its log) counted by the thread that asked for it. Installed as the
// default while it lives; connections opened under it must be closed first.
class DatabaseSyncs {
public:
    DatabaseSyncs() {
        real_vfs_ = sqlite3_vfs_find(nullptr);
        vfs_ = *real_vfs_;
        vfs_.zName = "counting-syncs";
        vfs_.pAppData = this;
        vfs_.xOpen = [](sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out) {
            auto* self = static_cast<DatabaseSyncs*>(vfs->pAppData);
            const int rc = self->real_vfs_->xOpen(self->real_vfs_, name, file, flags, out);
            if (rc != SQLITE_OK || file->pMethods == nullptr || !(flags & SQLITE_OPEN_MAIN_DB)) return rc;
            std::lock_guard lock(self->mutex_);
            if (self->real_methods_ == nullptr) {
                self->real_methods_ = file->pMethods;
                self->methods_ = *file->pMethods;
                self->methods_.xSync = [](sqlite3_file* f, int sync_flags) {
                    current->count();
                    return current->real_methods_->xSync(f, sync_flags);
                };
            }
            // The same file layout: only its sync goes through here first.
            if (file->pMethods == self->real_methods_) file->pMethods = &self->methods_;
            return rc;
        };
        current = this;
        sqlite3_vfs_register(&vfs_, 1);
    }
    ~DatabaseSyncs() {
        sqlite3_vfs_unregister(&vfs_);
        current = nullptr;
    }
    DatabaseSyncs(const DatabaseSyncs&) = delete;
    DatabaseSyncs& operator=(const DatabaseSyncs&) = delete;

    int on(std::thread::id thread) const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count(threads_.begin(), threads_.end(), thread));
    }
    int all() const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(threads_.size());
    }

private:
    void count() {
        std::lock_guard lock(mutex_);
        threads_.push_back(std::this_thread::get_id());
    }

    static inline DatabaseSyncs* current = nullptr;
    sqlite3_vfs* real_vfs_ = nullptr;
    sqlite3_vfs vfs_{};
    const sqlite3_io_methods* real_methods_ = nullptr;
    sqlite3_io_methods methods_{};
    mutable std::mutex mutex_;
    std::vector<std::thread::id> threads_;
};

// Between a poster's batches the checkpoint connection catches up with the
// writer and starts the log over: the log stays within its bound and a
// batch, and the writer never waits on a sync of the database (a sync on a
// busy disk holds up every batch queued behind it).
TEST(TraceStore, TheLogIsStartedOverBetweenBatchesWithoutTheWriterSyncingTheDatabase) {
    TempDir dir;
    const fs::path path = dir / "t.db";
    (void)open_rw(path);  // the library set up before the counting layer goes in
    DatabaseSyncs syncs;
    auto writer = open_rw(path);
    auto checkpoints = open_rw(path);
    const int bound_pages = 256;
    writer->hand_off_checkpoints([](int) {}, bound_pages);
    fs::path wal = path;
    wal += "-wal";
    std::uintmax_t peak = 0;
    for (int batch = 0; batch < 200; ++batch) {
        ASSERT_TRUE(writer->insert(batch_of_100(batch)));
        std::error_code ec;
        peak = std::max(peak, fs::file_size(wal, ec));
        // The checkpoint thread's round, with the writer waiting for its next batch.
        std::thread([&] { ASSERT_TRUE(checkpoints->checkpoint(bound_pages)); }).join();
    }
    EXPECT_EQ(syncs.on(std::this_thread::get_id()), 0) << "the writer synced the database";
    EXPECT_GT(syncs.all(), 0);
    // The bound and the batch that crossed it (about 40 KiB).
    EXPECT_LE(peak, bound_pages * 4096u + 64 * 1024) << "the log reached " << peak << " bytes";
    EXPECT_EQ(*writer->count(), 20000u);
    writer.reset();
    checkpoints.reset();
}

// A reader that stays in its transaction for seconds (a slow query on a busy
// machine), longer than the writer's moment's wait below twice the bound:
// the writer holds the log at twice the bound until the reader is done,
// instead of writing on past it.
TEST(TraceStore, TheLogIsHeldAtTwiceTheBoundWhileASlowReaderFinishes) {
    TempDir dir;
    const fs::path path = dir / "t.db";
    auto writer = open_rw(path);
    const int bound_pages = 256;
    writer->hand_off_checkpoints([](int) {}, bound_pages);
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &reader), SQLITE_OK);
    fs::path wal = path;
    wal += "-wal";
    std::uintmax_t peak = 0;
    std::atomic<bool> reading{false};
    std::thread slow;
    for (int batch = 0; batch < 120; ++batch) {
        if (batch == 2) {
            // Its snapshot holds the log's first frames until it ends.
            slow = std::thread([&] {
                sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM traces;", nullptr, nullptr, nullptr);
                reading = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(2000));
                sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr);
            });
            while (!reading) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(writer->insert(batch_of_100(batch)));
        std::error_code ec;
        peak = std::max(peak, fs::file_size(wal, ec));
    }
    slow.join();
    sqlite3_close(reader);
    // Twice the bound and the batch that crossed it (about 40 KiB).
    EXPECT_LE(peak, 2u * bound_pages * 4096 + 64 * 1024) << "the log reached " << peak << " bytes";
    EXPECT_EQ(*writer->count(), 12000u);
}

// serve's writer feeds the live feed: a message comes out of it once, the
// first time it reaches serve, however often it comes again (posted again
// after a time-out) and whether or not a relay wrote it to the store first.
TEST(TraceStore, ForTheLiveFeedAMessageIsHandedOutOnceHoweverOftenItArrives) {
    TempDir dir;
    auto relay = open_rw(dir / "t.db");  // a relay that writes the store itself
    auto serve = open_rw(dir / "t.db");
    serve->feeds_live();
    json a = rec("s", 1, "client->server", "ping", "1");
    a[capture_id_key] = "run:1";
    json b = rec("s", 2, "server->client", nullptr, "1");
    b[capture_id_key] = "run:2";
    ASSERT_TRUE(relay->insert(wrap({a})));
    auto first = serve->insert(wrap({a, b}));
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->size(), 2u);
    EXPECT_EQ((*first)[0]["method"], "ping");
    EXPECT_EQ((*first)[1]["direction"], "server->client");
    for (const auto& r : *first) EXPECT_FALSE(r.contains(capture_id_key)) << r.dump();
    // Both again, and the same one twice in a batch: shown already.
    auto again = serve->insert(wrap({a, b, b}));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, (std::vector<json>{nullptr, nullptr, nullptr}));
    // The relay's own write of one the feed has shown changes nothing.
    ASSERT_TRUE(relay->insert(wrap({b})));
    EXPECT_EQ(*serve->count(), 2u);
    EXPECT_EQ(*serve->insert(wrap({b})), (std::vector<json>{nullptr}));
    // Records without a capture id (the page's demo, imports) are new each time.
    auto plain = serve->insert(wrap({rec("s", 3, "client->server", "x", nullptr)}));
    ASSERT_TRUE(plain);
    EXPECT_EQ((*plain)[0]["method"], "x");
    EXPECT_EQ((*serve->insert(wrap({rec("s", 3, "client->server", "x", nullptr)})))[0]["method"], "x");
    EXPECT_EQ(*serve->count(), 4u);
}

// A column's value of the row, read straight from the file.
std::optional<std::string> column_of(const fs::path& db_path, const char* sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    std::optional<std::string> out;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW &&
        sqlite3_column_type(stmt, 0) != SQLITE_NULL) {
        out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
}

TEST(TraceStore, TheRawEnvelopeIsKeptApartAndNeverHandedOut) {
    TempDir dir;
    auto store = open_rw(dir / "t.db");
    const std::string raw = R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})";
    json r = rec("s", 1, "server->client", "tools/list", "1", R"({"tools":[]})");
    r[raw_key] = raw;
    json odd = rec("s", 2, "client->server", "ping", "2");
    odd[raw_key] = 5;  // not a text: no raw envelope, and not kept as an extra key either
    auto stored = store->insert(wrap({r, odd}));
    ASSERT_TRUE(stored) << stored.error();
    for (const auto& s : *stored) EXPECT_FALSE(s.contains(raw_key)) << s.dump();
    auto recent = store->recent(10);
    ASSERT_TRUE(recent);
    for (const auto& s : *recent) EXPECT_FALSE(s.contains(raw_key)) << s.dump();
    EXPECT_FALSE((*store->get(1))->contains(raw_key));
    EXPECT_EQ(column_of(dir / "t.db", "SELECT raw_envelope FROM traces WHERE id = 1"), raw);
    EXPECT_EQ(column_of(dir / "t.db", "SELECT raw_envelope FROM traces WHERE id = 2"), std::nullopt);
    EXPECT_EQ(column_of(dir / "t.db", "SELECT extra_json FROM traces WHERE id = 1"), std::nullopt);
    EXPECT_EQ(column_of(dir / "t.db", "SELECT extra_json FROM traces WHERE id = 2"), std::nullopt);
    EXPECT_EQ((*store->session_results("s"))["tools"], json::parse(R"({"tools":[]})"));
    auto out = get_traces(dir / "t.db", 10);
    EXPECT_EQ(out.dump().find("_raw"), std::string::npos) << out.dump();
}

// Stores as earlier versions wrote them migrate step by step and keep their
// rows (those of versions 1 and 2 have no raw envelope), and their capture
// ids still keep each message once.
TEST(TraceStore, StoresOfEarlierVersionsMigrate) {
    const char* v1 =
        "CREATE TABLE traces (id INTEGER PRIMARY KEY, session_id TEXT, ts REAL NOT NULL, direction TEXT, transport "
        "TEXT, "
        "method TEXT, msg_id TEXT, req_id INTEGER, params_json TEXT, result_json TEXT, error_json TEXT, server_name "
        "TEXT, "
        "client TEXT, extra_json TEXT);"
        "CREATE INDEX traces_by_ts ON traces(ts); CREATE INDEX traces_by_session ON traces(session_id, msg_id);"
        "CREATE INDEX traces_by_method ON traces(method);"
        "INSERT INTO traces (session_id, ts, direction, method, msg_id) VALUES ('old', 5.5, 'client->server', 'ping', "
        "'1');";
    const std::string v2 = std::string(v1) +
                           "ALTER TABLE traces ADD COLUMN capture_id TEXT;"
                           "CREATE UNIQUE INDEX traces_by_capture ON traces(capture_id) WHERE capture_id IS NOT NULL;"
                           "UPDATE traces SET capture_id = 'run:1';";
    const std::string v3 = v2 +
                           "ALTER TABLE traces ADD COLUMN raw_envelope TEXT;"
                           "CREATE INDEX traces_by_session_time ON traces(session_id, ts);";
    for (auto [version, sql] : {std::pair<int, std::string>{1, v1}, {2, v2}, {3, v3}}) {
        SCOPED_TRACE(version);
        TempDir dir;
        const auto path = dir / "old.db";
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, (sql + fmt::format("PRAGMA user_version = {};", version)).c_str(), nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
        // Read-only, as get-traces opens it, it is read as it stands.
        auto before = get_traces(path, 10);
        ASSERT_TRUE(before["ok"].get<bool>()) << before.dump();
        ASSERT_EQ(before["traces"].size(), 1u);

        auto store = open_rw(path);
        ASSERT_TRUE(store);
        EXPECT_EQ(column_of(path, "PRAGMA user_version"), std::to_string(store_schema_version));
        auto rows = store->recent(10);
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ((*rows)[0]["session_id"], "old");
        EXPECT_EQ((*rows)[0]["ts"], 5.5);
        json fresh = rec("new", 6, "client->server", "ping", "1");
        fresh[raw_key] = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
        fresh[capture_id_key] = "run:1";  // a version-2 row keeps its capture id
        auto stored = store->insert(wrap({fresh}));
        ASSERT_TRUE(stored) << stored.error();
        EXPECT_EQ(*store->count(), version >= 2 ? 1u : 2u);
        // serve's first sight of the stored row hands it out, once.
        store->feeds_live();
        auto shown = store->insert(wrap({fresh}));
        ASSERT_TRUE(shown) << shown.error();
        EXPECT_EQ((*shown)[0]["session_id"], version >= 2 ? "old" : "new") << (*shown)[0].dump();
        EXPECT_EQ(*store->insert(wrap({fresh})), (std::vector<json>{nullptr}));
        // The old row is outside the check.
        auto report = check_conformance(*store, std::nullopt);
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ((*report)["skipped"], 1);
    }
}

TEST(TraceStore, TheConformanceCheckReadsOneSessionOrAllInTimeOrder) {
    TempDir dir;
    auto store = open_rw(dir / "t.db");
    auto captured = [](std::string sid, double ts, std::string dir, json method, json msg_id, std::string raw) {
        json r = rec(std::move(sid), ts, std::move(dir), std::move(method), std::move(msg_id));
        r[raw_key] = std::move(raw);
        return r;
    };
    // Stored out of time order; "b" answers a request it never got.
    ASSERT_TRUE(store->insert(wrap({
        captured(
            "a", 2, "server->client", nullptr, "1",
            R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{},"serverInfo":{"name":"s","version":"1"}}})"),
        captured("a", 1, "client->server", "initialize", "1",
                 R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"),
        captured("b", 3, "server->client", nullptr, "9", R"({"jsonrpc":"2.0","id":9,"result":{}})"),
        rec("b", 4, "client->server", "ping", "5"),
    })));
    auto all = check_conformance(*store, std::nullopt);
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ((*all)["error_count"], 1);
    EXPECT_EQ((*all)["skipped"], 1);
    ASSERT_EQ((*all)["findings"].size(), 1u);
    EXPECT_EQ((*all)["findings"][0]["code"], "unknown-response");
    EXPECT_EQ((*all)["findings"][0]["session_id"], "b");
    EXPECT_EQ((*all)["findings"][0]["trace_id"], 3);
    auto a = check_conformance(*store, std::string("a"));
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, json::parse(R"({"passed":true,"error_count":0,"warning_count":0,"findings":[],"skipped":0})"));
    auto none = check_conformance(*store, std::string("no such session"));
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, *a);
}

}  // namespace
}  // namespace corvid::sidecar
