/*
 * Tests trace-file import and export without threads. FakeDialogs answers each dialog at once with
 * a prepared choice, and import_now/export_now run the follow-up task in place, so every outcome
 * is back before the call returns. Parsing and batching are checked directly, using records of
 * exact sizes built by record_of_size. The ImportTrace fixture runs a local HTTP server that plays
 * the sidecar and records each request, so the tests can check batch sizes, headers, timeouts and
 * error texts.
 */
#include "commands/trace_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "commands/command_test_support.h"
#include "commands/trace_files_test_support.h"
#include "common/testing/deep_json.h"
#include "common/testing/test_support.h"

namespace corvid::commands {
namespace {

using namespace std::chrono_literals;
using corvid::commands::testing::export_now;
using corvid::commands::testing::import_now;
using corvid::testing::CannedReply;
using corvid::testing::RecordedRequest;
using corvid::testing::TempDir;
using corvid::testing::TestHttpServer;

// Dialogs that answer with a prepared choice and remember how they were
// asked.
class FakeDialogs : public platform::FileDialogs {
public:
    explicit FakeDialogs(platform::DialogChoice choice) : choice_(std::move(choice)) {}
    // Records the filter and the call count, then answers inside the call with the same choice
    // every time.
    void open_file(const platform::FileFilter& filter, platform::DialogAnswer done) override {
        filters.push_back(filter);
        ++opens;
        done(choice_);
    }
    // Save records the proposed name as well as the filter; both lists grow by one per call.
    void save_file(const std::string& file_name, const platform::FileFilter& filter,
                   platform::DialogAnswer done) override {
        names.push_back(file_name);
        filters.push_back(filter);
        done(choice_);
    }
    int opens = 0;
    std::vector<std::string> names;
    std::vector<platform::FileFilter> filters;

private:
    platform::DialogChoice choice_;
};

// A choice holding a path is a picked file, an empty optional is a closed dialog, and errors come
// in as make_error values.
platform::DialogChoice chosen(const std::filesystem::path& p) { return std::optional<std::filesystem::path>(p); }
platform::DialogChoice closed() { return std::optional<std::filesystem::path>(); }

// A record whose compact JSON is exactly `size` bytes: {"p":"xxx…"}.
std::string record_of_size(std::size_t size) { return R"({"p":")" + std::string(size - 8, 'x') + R"("})"; }

// Expands (count, size) runs: {{2,5},{1,9}} gives 5, 5, 9.
std::vector<std::size_t> sizes_of(std::initializer_list<std::pair<std::size_t, std::size_t>> runs) {
    std::vector<std::size_t> out;
    for (auto [count, size] : runs) out.insert(out.end(), count, size);
    return out;
}

// Turns ranges into lengths, so the expected batches read as counts.
std::vector<std::size_t> batch_lengths(const std::vector<BatchRange>& batches) {
    std::vector<std::size_t> out;
    for (const auto& b : batches) out.push_back(b.end - b.begin);
    return out;
}

TEST(ParseTraceLines, RecordsMetaLinesAndBlanks) {
    // Four records are expected. The type meta line and the exported_at line are dropped, the
    // second even though it has an id, and the blank and tab-only lines give nothing. The last
    // line, with no line feed, is still read, and a `type` other than "crvd-meta-v1" is kept.
    const std::string text =
        "{\"type\":\"crvd-meta-v1\",\"version\":1}\r\n"
        "\n"
        "  {\"id\":1,\"b\":2,\"a\":3}  \r\n"
        "\t\r\n"
        "[1,2]\n"
        "{\"id\":2,\"exported_at\":null}\n"
        "7\n"
        "{\"type\":\"trace\"}";  // no line feed at the end
    auto r = parse_trace_lines(text);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 4u);
    EXPECT_EQ((*r)[0].dump(), R"({"id":1,"b":2,"a":3})");  // sent as parsed, members in file order
    EXPECT_EQ((*r)[1].dump(), "[1,2]");
    EXPECT_EQ((*r)[2].dump(), "7");
    EXPECT_EQ((*r)[3].dump(), R"({"type":"trace"})");
}

TEST(ParseTraceLines, TheFirstBadLineFailsWithItsNumber) {
    auto r = parse_trace_lines("{\"a\":1}\n\n{\"a\":\n{broken}\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("parse_error: line 3: [json.exception.parse_error.101]", 0), 0u) << r.error();
}

// Every record sent is measured and written out again: a line nested
// deeper than the limit is one that does not parse.
TEST(ParseTraceLines, ALineNestedPastTheLimitDoesNotParse) {
    for (const auto& c : corvid::testing::deep_message_cases()) {
        SCOPED_TRACE(c.name);
        auto r = parse_trace_lines("{\"a\":1}\n" + c.text + "\n{\"a\":2}\n");
        if (c.too_deep()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "parse_error: line 2: nested deeper than 512 levels");
        } else {
            ASSERT_TRUE(r) << r.error();
            ASSERT_EQ(r->size(), 3u);
            EXPECT_EQ(record_size((*r)[1]), c.text.size());
        }
    }
}

TEST(ParseTraceLines, AByteOrderMarkIsNotWhiteSpace) {
    auto r = parse_trace_lines("\xEF\xBB\xBF{\"a\":1}\n{\"a\":2}\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("parse_error: line 1: ", 0), 0u) << r.error();
    // Other Unicode white space around a line is trimmed.
    auto spaced = parse_trace_lines("\xC2\xA0{\"a\":1}\xE3\x80\x80\n");
    ASSERT_TRUE(spaced) << spaced.error();
    EXPECT_EQ(spaced->size(), 1u);
}

TEST(PlanBatches, TheBatchLimitAtItsBoundaries) {
    struct Case {
        const char* what;
        std::vector<std::size_t> sizes;
        std::vector<std::size_t> lengths;
    };
    // Worked limits: 819 × 1000 + 200 = 819,200 fits exactly, while 201 gives 819,201 and starts a
    // new batch. Both 3,000 + 900,000 and 900,000 + 1,000 pass the limit, so the large record
    // stands alone. It is over the limit by itself, but it is let in because its batch is empty.
    const Case cases[] = {
        {"1000 records of 1000 bytes", sizes_of({{1000, 1000}}), {819, 181}},
        {"exactly the limit", sizes_of({{819, 1000}, {1, 200}}), {820}},
        {"one byte over", sizes_of({{819, 1000}, {1, 201}}), {819, 1}},
        {"a large record after small ones", sizes_of({{3, 1000}, {1, 900000}, {2, 1000}}), {3, 1, 2}},
        {"a record larger than the limit starts alone", sizes_of({{1, 900000}, {1, 10}}), {1, 1}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(batch_lengths(plan_batches(c.sizes)), c.lengths) << c.what;
}

TEST(RecordSize, IsTheCompactJsonLength) {
    // record_of_size(1000) has 6 bytes before the run of x and 2 after it, so the run is 992 long.
    EXPECT_EQ(record_size(IpcJson::parse(record_of_size(1000))), 1000u);
    EXPECT_EQ(record_size(IpcJson::parse("{ \"a\" : [ 1 , 2 ] }")), 11u);
    // The UTF-8 é takes two bytes, plus the two quotes.
    EXPECT_EQ(record_size(IpcJson::parse("\"é\"")), 4u);  // bytes, not characters
}

class ImportTrace : public ::testing::Test {
protected:
    // The sidecar answers each batch with how many it stored.
    ImportTrace()
        : server_([this](const RecordedRequest& req) {
              // The handler counts and reads the test's settings under `mutex_`. Counting starts
              // at 1, so forbid_from_ = 2 refuses the second and every later batch. With no canned
              // body, it echoes how many traces it received.
              std::lock_guard lock(mutex_);
              ++batches_;
              if (forbid_from_ && batches_ >= *forbid_from_) return corvid::testing::reply(403, "{}");
              if (reply_body_) return corvid::testing::reply(200, *reply_body_);
              auto body = IpcJson::parse(req.body);
              return corvid::testing::reply(200, R"({"injected":)" + std::to_string(body["traces"].size()) + "}");
          }),
          rec_(server_.port(), "tok-import") {}

    Result<IpcJson> import_text(const std::string& text) {
        // Every import rewrites the same file, while the server keeps the requests of all imports
        // in one test.
        corvid::testing::write_file(dir_ / "t.mcp-trace", text);
        FakeDialogs dialogs(chosen(dir_ / "t.mcp-trace"));
        return import_now(rec_.api(), dialogs);
    }

    std::vector<IpcJson> sent_batches() const {
        std::vector<IpcJson> out;
        for (const auto& r : server_.requests()) out.push_back(IpcJson::parse(r.body)["traces"]);
        return out;
    }

    // Members the handler uses are declared before `server_`, so they are built before it and
    // destroyed after it. `rec_` comes after it because it takes the server's port.
    TempDir dir_;
    std::mutex mutex_;
    int batches_ = 0;
    std::optional<int> forbid_from_;
    std::optional<std::string> reply_body_;
    TestHttpServer server_;
    testing::RecordingApi rec_;
};

TEST_F(ImportTrace, SendsTheRecordsInBatchesAndAnswersTheCount) {
    // The meta line carries both marks and is dropped, leaving 1000 records of 1000 bytes, which
    // split 819 + 181 as in PlanBatches.
    std::string text = R"({"type":"crvd-meta-v1","exported_at":"2024-01-01"})"
                       "\n";
    for (int i = 0; i < 1000; ++i) text += record_of_size(1000) + "\n";
    auto r = import_text(text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->get<std::uint64_t>(), 1000u);
    auto batches = sent_batches();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].size(), 819u);
    EXPECT_EQ(batches[1].size(), 181u);
    auto seen = server_.requests();
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/inject-batch");
    EXPECT_EQ(seen[0].header("x-auth-token"), "tok-import");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    // There is one timeout entry per batch, each the 30 s inject timeout.
    EXPECT_EQ(rec_.timeouts(), (std::vector<std::chrono::milliseconds>{30s, 30s}));
}

TEST_F(ImportTrace, TheCountIsWhatTheSidecarSaysItStored) {
    // The canned reply says 2 although three records went in one batch, and the answer follows the
    // reply.
    reply_body_ = R"({"injected":2})";
    auto r = import_text("{\"a\":1}\n{\"a\":2}\n[3]\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get<std::uint64_t>(), 2u);
    // None of these bodies holds an unsigned `injected`: an empty body, no member, a negative
    // number, a string, and text that is not JSON.
    for (const char* body : {"", "{}", R"({"injected":-1})", R"({"injected":"3"})", "nonsense"}) {
        reply_body_ = body;
        auto all = import_text("{\"a\":1}\n{\"a\":2}\n[3]\n");
        ASSERT_TRUE(all) << body;
        EXPECT_EQ(all->get<std::uint64_t>(), 3u) << body;  // the whole batch counts
    }
}

TEST_F(ImportTrace, OnlyMetaAndBlankLinesSendNothing) {
    // No records means no batches and so no request, yet the answer is still a success with 0.
    auto r = import_text("{\"type\":\"crvd-meta-v1\"}\n\n   \n\r\n");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->get<std::uint64_t>(), 0u);
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ImportTrace, ABadLineStopsTheImportBeforeAnyRequest) {
    auto r = import_text("{\"a\":1}\n{\"a\":2}\n{oops\n{\"a\":4}\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("parse_error: line 3: ", 0), 0u) << r.error();
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ImportTrace, TheSingleTraceLimit) {
    // 2,093,056 bytes still travel alone.
    auto sent = import_text(record_of_size(10) + "\n" + record_of_size(2093056) + "\n");
    // 2,093,056 is one under SINGLE_TRACE_LIMIT_BYTES. It is over the batch limit, so it travels
    // in its own batch after the 10-byte one.
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->get<std::uint64_t>(), 2u);
    ASSERT_EQ(sent_batches().size(), 2u);

    // One byte more ends the import after what went before.
    auto r = import_text(record_of_size(10) + "\n" + record_of_size(10) + "\n" + record_of_size(2093057) + "\n" +
                         record_of_size(10) + "\n");
    ASSERT_FALSE(r);
    // The two small records went in the batch before the large one, so 2 were imported; 2,093,057
    // bytes is 1.996 MiB, shown "2.0".
    EXPECT_EQ(r.error(), "a single trace is 2.0 MB, over the 2 MB import limit (imported 2 so far)");
    // Three requests in all: the two from the first import plus this import's single batch.
    EXPECT_EQ(sent_batches().size(), 3u);  // the two small ones went in one batch
}

TEST_F(ImportTrace, AForbiddenSecondBatch) {
    // 820 records of 1000 bytes plan as 819 and 1. The server refuses the second request, so the
    // message reports the 819 already stored.
    forbid_from_ = 2;
    std::string text;
    for (int i = 0; i < 820; ++i) text += record_of_size(1000) + "\n";
    auto r = import_text(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "inject failed: HTTP 403 Forbidden (after 819 trace(s))");
}

TEST(ImportTraceErrors, NoSidecarDialogOutcomesAndUnreadableFiles) {
    TempDir dir;
    // No server listens on this port, so the first batch gets no reply and the count is 0. The
    // dialog's filter is still recorded.
    testing::RecordingApi rec(corvid::testing::unused_local_port());
    corvid::testing::write_file(dir / "t.jsonl", "{\"a\":1}\n");

    FakeDialogs to_nowhere(chosen(dir / "t.jsonl"));
    auto unreachable = import_now(rec.api(), to_nowhere);
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().rfind("inject failed after 0 trace(s): ", 0), 0u) << unreachable.error();
    ASSERT_EQ(to_nowhere.filters.size(), 1u);
    EXPECT_EQ(to_nowhere.filters[0].name, "MCP Trace");
    EXPECT_EQ(to_nowhere.filters[0].extensions, (std::vector<std::string>{"mcp-trace", "jsonl"}));

    struct Case {
        platform::DialogChoice choice;
        std::string error;
    };
    corvid::testing::write_file(dir / "latin1.jsonl", "{\"a\":\"\xE9\"}\n");
    // Cases: the dialog is closed, dialog errors pass through unchanged, and two read failures
    // carry texts that come from the file reader.
    const Case cases[] = {
        {closed(), "cancelled"},
        {make_error("dialog error"), "dialog error"},
        {make_error("not a local file path"), "not a local file path"},
        {chosen(dir / "missing.jsonl"), "No such file or directory (os error 2)"},
        {chosen(dir / "latin1.jsonl"), "stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        FakeDialogs dialogs(c.choice);
        auto r = import_now(rec.api(), dialogs);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(ExportFileName, DefaultNamesAndTheExtensionRule) {
    struct Case {
        ExportFormat format;
        std::optional<std::string> name;
        std::string proposed;
    };
    // Extensions match whatever their case, so "DATA.CSV" and "run.MCP-Trace" are kept. Another
    // format's extension, as in "run.jsonl" for jsonl, still gets the suffix, and so does a name
    // without a dot such as "csv". An empty name stays empty and gets only ".csv".
    const Case cases[] = {
        {ExportFormat::jsonl, std::nullopt, "traces.mcp-trace"},
        {ExportFormat::csv, std::nullopt, "traces.csv"},
        {ExportFormat::otel, std::nullopt, "traces-otlp.json"},
        {ExportFormat::csv, "Session-1", "Session-1.csv"},
        {ExportFormat::csv, "DATA.CSV", "DATA.CSV"},
        {ExportFormat::jsonl, "run.MCP-Trace", "run.MCP-Trace"},
        {ExportFormat::jsonl, "run.jsonl", "run.jsonl.mcp-trace"},
        {ExportFormat::otel, "csv", "csv.json"},
        {ExportFormat::csv, "", ".csv"},
    };
    for (const auto& c : cases) EXPECT_EQ(export_file_name(c.format, c.name), c.proposed) << c.proposed;
}

TEST(ExportFormatText, OnlyTheThreeNames) {
    EXPECT_EQ(*parse_export_format("jsonl"), ExportFormat::jsonl);
    EXPECT_EQ(*parse_export_format("csv"), ExportFormat::csv);
    EXPECT_EQ(*parse_export_format("otel"), ExportFormat::otel);
    // Case matters: "CSV" is unknown, and the message names it.
    auto r = parse_export_format("CSV");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "unknown variant `CSV`, expected one of `jsonl`, `csv`, `otel`");
}

TEST(ExportTrace, WritesThePayloadUnchanged) {
    TempDir dir;
    const std::string payload = "a,b\r\n\"x\",\xC3\xA9\n\n";  // no BOM, no line ending changes
    // The dialog answers with a path named as proposed, and the bytes read back must equal the
    // payload.
    FakeDialogs dialogs(chosen(dir / "Session-1.csv"));
    auto r = export_now(dialogs, payload, ExportFormat::csv, std::string("Session-1"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(corvid::testing::read_file(dir / "Session-1.csv"), payload);
    EXPECT_EQ(dialogs.names, std::vector<std::string>{"Session-1.csv"});
    ASSERT_EQ(dialogs.filters.size(), 1u);
    EXPECT_EQ(dialogs.filters[0].name, "Export file");
    EXPECT_EQ(dialogs.filters[0].extensions, std::vector<std::string>{"csv"});

    // A chosen file that exists is replaced whole.
    corvid::testing::write_file(dir / "old.json", std::string(10000, 'z'));
    // A 10,000-byte file replaced by "{}" reads back as exactly "{}", so none of the old content
    // remains. With no default name, the otel proposal is "traces-otlp.json".
    FakeDialogs over(chosen(dir / "old.json"));
    ASSERT_TRUE(export_now(over, "{}", ExportFormat::otel, std::nullopt));
    EXPECT_EQ(corvid::testing::read_file(dir / "old.json"), "{}");
    EXPECT_EQ(over.names, std::vector<std::string>{"traces-otlp.json"});
}

TEST(ExportTrace, DialogOutcomesAndWriteErrors) {
    TempDir dir;
    struct Case {
        platform::DialogChoice choice;
        std::string error;
    };
    const Case cases[] = {
        {closed(), "cancelled"},
        {make_error("dialog error"), "dialog error"},
        {chosen(dir / "no-such-folder" / "t.csv"), "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        FakeDialogs dialogs(c.choice);
        auto r = export_now(dialogs, "x", ExportFormat::csv, std::nullopt);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.error);
    }
    // After a cancel, a dialog error and a write into a missing folder, the directory holds no
    // file at all.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace corvid::commands
