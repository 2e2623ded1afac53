// Benchmark of serve: records/s stored and broadcast through /inject-batch
// with one WebSocket reader, first from one poster, then from several at once
// on connections of their own (CORVID_BENCH_POSTERS, default 3), as several
// capture processes post; the delay from insert to frame at a steady 5,000
// records/s; 500,000 records in batches of 5,000 into a growing store with
// /sessions asked meanwhile; get-traces --limit 300 on a store of 1,000,000 rows; and
// /conformance and /sessions on a store of 1,000,000 captured records.
// serve runs pinned to one CPU (CORVID_BENCH_CPU, else the last one this
// process may use); the bench's own threads keep to the others.
// CORVID_BENCH_SIDECAR names another corvid-sidecar to measure (an older
// build beside this one).
// Run: build/sidecar/corvid_sidecar_bench [--feed-only | --store-only |
// --ingest | --conformance-load] (not part of ctest); --feed-only leaves out
// the parts on large stores, --store-only runs only those (with this build's
// corvid-sidecar); --ingest runs only the ingest of 500,000 records into a
// growing store; --conformance-load runs /conformance asked by many at once
// and over a store of unanswered requests (with CORVID_BENCH_SIDECAR's serve,
// when set: the store's schema is the same in the builds it compares).
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "capture/record.h"
#include "common/process.h"
#include "common/testing/test_support.h"
#include "store/trace_store.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using json = nlohmann::json;
using clk = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string token(64, 'a');

unsigned short free_port() { return corvid::testing::free_loopback_port(); }

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clk::now().time_since_epoch()).count();
}

size_t append_body(char* data, size_t s, size_t n, void* to) {
    static_cast<std::string*>(to)->append(data, s * n);
    return s * n;
}

// With a capture id as every captured record has (the store keeps one row
// per id, through an index).
json record(int i, std::int64_t t0) {
    return {{"session_id", "bench"},
            {"ts", 1.0 * i},
            {"direction", "client->server"},
            {"transport", "http"},
            {"method", "tools/call"},
            {"msg_id", std::to_string(i)},
            {"params_json", R"({"name":"echo","arguments":{"text":"hello"}})"},
            {"bench_t0", t0},
            {corvid::sidecar::capture_id_key, fmt::format("0123456789abcdef0123:{}", i)}};
}

double pct(std::vector<double> v, double p);

// The body of a GET to serve's API.
std::string api_get(unsigned short port, const std::string& path) {
    CURL* c = curl_easy_init();
    std::string body;
    const std::string url = fmt::format("http://127.0.0.1:{}{}", port, path);
    curl_slist* hdrs = curl_slist_append(nullptr, ("X-Auth-Token: " + token).c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    curl_easy_perform(c);
    curl_slist_free_all(hdrs);
    curl_easy_cleanup(c);
    return body;
}

// A store of `sessions` captured sessions of 1,000 records each, their
// records interleaved in time: each opens with initialize and tools/list,
// then calls tools; made by the capture's own record builder.
void fill_captured_store(const std::filesystem::path& path, int sessions) {
    using namespace corvid::sidecar;
    auto store = TraceStore::open(path, TraceStore::Mode::ReadWrite);
    if (!store) return;
    std::vector<std::vector<std::pair<const char*, std::string>>> script(1);
    auto& s = script[0];
    s.push_back(
        {client_to_server,
         R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"});
    s.push_back(
        {server_to_client,
         R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"everything","version":"2.0.0"}}})"});
    s.push_back({client_to_server, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"});
    s.push_back({client_to_server, R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})"});
    s.push_back(
        {server_to_client,
         R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"echo","description":"Echoes back the input","inputSchema":{"type":"object","properties":{"message":{"type":"string"}},"required":["message"]}},{"name":"get-sum","inputSchema":{"type":"object","properties":{"a":{"type":"number"},"b":{"type":"number"}}}}]}})"});
    for (int id = 2; s.size() + 2 <= 1000; ++id) {
        s.push_back(
            {client_to_server,
             fmt::format(
                 R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"echo","arguments":{{"message":"hello {}"}}}}}})",
                 id, id)});
        s.push_back(
            {server_to_client,
             fmt::format(
                 R"({{"jsonrpc":"2.0","id":{},"result":{{"content":[{{"type":"text","text":"Echo: hello {}"}}]}}}})",
                 id, id)});
    }
    std::vector<IncomingTrace> batch;
    for (std::size_t j = 0; j < s.size(); ++j) {
        for (int k = 0; k < sessions; ++k) {
            const CaptureTags tags{fmt::format("session-{}", k), "everything", "bench"};
            for (auto& r : records_from_message(s[j].second, s[j].first, "stdio", tags, 1.0e9 + j + k * 1e-4)) {
                batch.push_back({std::move(r), false});
            }
            if (batch.size() == 10000) {
                (void)(*store)->insert_taking(batch);
                batch.clear();
            }
        }
    }
    if (!batch.empty()) (void)(*store)->insert_taking(batch);
}

// /conformance and /sessions over 1,000,000 captured records, through a
// real serve (not pinned: the check runs on a thread of its own).
void conformance_and_sessions(const std::filesystem::path& dir) {
    auto path = dir / "captured.db";
    auto t = clk::now();
    fill_captured_store(path, 1000);
    fmt::print("store of 1,000,000 captured records made in {:.1f} s\n",
               std::chrono::duration<double>(clk::now() - t).count());
    const auto port = free_port();
    auto serve = corvid::common::spawn({SIDECAR_EXE,
                                        {"serve", "--ws-port", std::to_string(port), "--db", path.string()},
                                        {{"CRVD_AUTH_TOKEN", token}},
                                        {}});
    if (!serve) return;
    for (;;) {
        auto ev = serve->events->recv_for(10s);
        if (!ev) return;
        if (ev->text.find("listening on") != std::string::npos) break;
    }
    std::vector<double> checks, one_session, listings;
    for (int i = 0; i < 3; ++i) {
        t = clk::now();
        auto body = api_get(port, "/conformance");
        checks.push_back(std::chrono::duration<double, std::milli>(clk::now() - t).count());
        if (i == 0) {
            json r = json::parse(body, nullptr, false);
            fmt::print("  report: passed {}, {} errors, {} warnings, {} skipped\n", r.value("passed", false),
                       r.value("error_count", -1), r.value("warning_count", -1), r.value("skipped", -1));
        }
        t = clk::now();
        (void)api_get(port, "/conformance?session=session-500");
        one_session.push_back(std::chrono::duration<double, std::milli>(clk::now() - t).count());
        t = clk::now();
        body = api_get(port, "/sessions");
        listings.push_back(std::chrono::duration<double, std::milli>(clk::now() - t).count());
        if (i == 0 && body.find("session-999") == std::string::npos)
            fmt::print("/sessions failed: {}\n", body.substr(0, 200));
    }
    fmt::print(
        "/conformance over 1,000,000 records: median {:.0f} ms (target < 10,000 ms); one session of 1,000: median "
        "{:.1f} ms\n",
        pct(checks, 0.5), pct(one_session, 0.5));
    fmt::print("/sessions over 1,000,000 records (1,000 sessions): median {:.1f} ms (target < 500 ms)\n",
               pct(listings, 0.5));
    (void)serve->child->kill();
}

// A process's resident memory now and at its peak, in MiB.
std::pair<double, double> rss_mib(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    double rss = 0, peak = 0;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) rss = std::atof(line.c_str() + 6) / 1024;
        if (line.rfind("VmHWM:", 0) == 0) peak = std::atof(line.c_str() + 6) / 1024;
    }
    return {rss, peak};
}

// A serve (the given build) over the store at `path`; none when it did not start.
std::optional<corvid::common::Spawned> start_serve(const std::string& sidecar, const std::filesystem::path& path,
                                                   unsigned short port) {
    auto serve = corvid::common::spawn({sidecar,
                                        {"serve", "--ws-port", std::to_string(port), "--db", path.string()},
                                        {{"CRVD_AUTH_TOKEN", token}},
                                        {}});
    if (!serve) return std::nullopt;
    for (;;) {
        auto ev = serve->events->recv_for(10s);
        if (!ev) return std::nullopt;
        if (ev->text.find("listening on") != std::string::npos) break;
    }
    return std::move(*serve);
}

// Whether `bytes` hold an HTTP answer's head and its whole body (by its
// Content-Length).
bool answer_is_whole(const std::string& bytes) {
    auto end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    auto at = bytes.find("Content-Length: ");
    if (at == std::string::npos || at > end) return false;
    return bytes.size() >= end + 4 + std::strtoull(bytes.c_str() + at + 16, nullptr, 10);
}

// `n` loopback connections, each sending one GET /conformance at once and then
// waiting for its answer, for at most `limit`: how many were answered 200,
// how many ended without an answer or with another status, how long the last
// answer took, and serve's memory before and at its peak meanwhile.
void many_waiting(const std::string& sidecar, const std::filesystem::path& path, int n, std::chrono::seconds limit) {
    rlimit fds{};
    getrlimit(RLIMIT_NOFILE, &fds);
    fds.rlim_cur = fds.rlim_max;
    setrlimit(RLIMIT_NOFILE, &fds);
    if (fds.rlim_cur < static_cast<rlim_t>(n) + 64) n = static_cast<int>(fds.rlim_cur) - 64;
    const auto port = free_port();
    auto serve = start_serve(sidecar, path, port);
    if (!serve) return;
    const pid_t pid = serve->child->pid();
    const double rss_before = rss_mib(pid).first;
    const std::string request =
        fmt::format("GET /conformance HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Auth-Token: {}\r\n\r\n", port, token);
    std::vector<pollfd> polls;
    std::vector<std::string> answers(n);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto t0 = clk::now();
    for (int i = 0; i < n; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            if (fd >= 0) ::close(fd);
            polls.push_back({-1, 0, 0});
            continue;
        }
        polls.push_back({fd, POLLIN, 0});
    }
    double peak = rss_before, last_ms = 0;
    int answered = 0, ended = 0, open = 0;
    for (auto& p : polls) open += p.fd >= 0;
    ended = n - open;
    char buf[65536];
    auto last_sample = clk::now();
    while (open > 0 && clk::now() - t0 < limit) {
        ::poll(polls.data(), polls.size(), 100);
        for (int i = 0; i < n; ++i) {
            auto& p = polls[i];
            if (p.fd < 0 || !p.revents) continue;
            ssize_t got = ::recv(p.fd, buf, sizeof buf, 0);
            if (got > 0) answers[i].append(buf, static_cast<size_t>(got));
            const bool whole = answer_is_whole(answers[i]);
            if (got <= 0 || whole) {
                if (whole && answers[i].rfind("HTTP/1.1 200", 0) == 0) {
                    ++answered;
                    last_ms = std::chrono::duration<double, std::milli>(clk::now() - t0).count();
                } else {
                    ++ended;
                }
                ::close(p.fd);
                p.fd = -1;
                --open;
            }
        }
        if (clk::now() - last_sample > 100ms) {
            peak = std::max(peak, rss_mib(pid).first);
            last_sample = clk::now();
        }
    }
    peak = std::max(peak, rss_mib(pid).first);
    for (auto& p : polls) {
        if (p.fd >= 0) ::close(p.fd);
    }
    fmt::print(
        "{} connections each asking /conformance at once (1,000,000 records): {} answered 200, the last after "
        "{:.0f} ms; {} refused or closed without an answer; {} still waiting after {} s; serve's RSS {:.0f} MiB "
        "before, peak {:.0f} MiB\n",
        n, answered, last_ms, ended, open, limit.count(), rss_before, peak);
    (void)serve->child->kill();
}

// Four /conformance requests at once over 1,000,000 records: each one's time
// against the first answer's.
void four_at_once(const std::string& sidecar, const std::filesystem::path& path) {
    const auto port = free_port();
    auto serve = start_serve(sidecar, path, port);
    if (!serve) return;
    (void)api_get(port, "/conformance");  // the store's pages in the cache
    for (int round = 0; round < 3; ++round) {
        std::vector<double> ms(4);
        std::vector<std::thread> callers;
        std::vector<std::string> bodies(4);
        const auto t0 = clk::now();
        for (int i = 0; i < 4; ++i) {
            callers.emplace_back([&, i] {
                bodies[i] = api_get(port, "/conformance");
                ms[i] = std::chrono::duration<double, std::milli>(clk::now() - t0).count();
            });
        }
        for (auto& c : callers) c.join();
        std::sort(ms.begin(), ms.end());
        const bool same = std::all_of(bodies.begin(), bodies.end(),
                                      [&](const std::string& b) { return b == bodies[0] && !b.empty(); });
        fmt::print(
            "four /conformance at once over 1,000,000 records: {:.0f} / {:.0f} / {:.0f} / {:.0f} ms "
            "(1 : {:.2f} : {:.2f} : {:.2f}){}\n",
            ms[0], ms[1], ms[2], ms[3], ms[1] / ms[0], ms[2] / ms[0], ms[3] / ms[0],
            same ? "" : "; the reports differ");
    }
    (void)serve->child->kill();
}

// A store of `sessions` sessions of 1,000 records each: an initialize and its
// answer, notifications/initialized, then 997 tools/call requests that are
// never answered.
void fill_unanswered_store(const std::filesystem::path& path, int sessions) {
    using namespace corvid::sidecar;
    auto store = TraceStore::open(path, TraceStore::Mode::ReadWrite);
    if (!store) return;
    std::vector<std::pair<const char*, std::string>> s;
    s.push_back(
        {client_to_server,
         R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"});
    s.push_back(
        {server_to_client,
         R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"everything","version":"2.0.0"}}})"});
    s.push_back({client_to_server, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"});
    for (int id = 1; s.size() < 1000; ++id) {
        s.push_back(
            {client_to_server,
             fmt::format(
                 R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"echo","arguments":{{"message":"hello {}"}}}}}})",
                 id, id)});
    }
    std::vector<IncomingTrace> batch;
    for (std::size_t j = 0; j < s.size(); ++j) {
        for (int k = 0; k < sessions; ++k) {
            const CaptureTags tags{fmt::format("session-{}", k), "everything", "bench"};
            for (auto& r : records_from_message(s[j].second, s[j].first, "stdio", tags, 1.0e9 + j + k * 1e-4)) {
                batch.push_back({std::move(r), false});
            }
            if (batch.size() == 10000) {
                (void)(*store)->insert_taking(batch);
                batch.clear();
            }
        }
    }
    if (!batch.empty()) (void)(*store)->insert_taking(batch);
}

// serve's memory over a check of 997,000 unanswered requests: before, at
// its peak, and after the answer.
void unanswered_memory(const std::string& sidecar, const std::filesystem::path& dir) {
    auto path = dir / "unanswered.db";
    fill_unanswered_store(path, 1000);
    const auto port = free_port();
    auto serve = start_serve(sidecar, path, port);
    if (!serve) return;
    const pid_t pid = serve->child->pid();
    const double before = rss_mib(pid).first;
    const auto t = clk::now();
    auto body = api_get(port, "/conformance");
    const double ms = std::chrono::duration<double, std::milli>(clk::now() - t).count();
    std::this_thread::sleep_for(200ms);
    auto [after, peak] = rss_mib(pid);
    json r = json::parse(body, nullptr, false);
    fmt::print(
        "/conformance over 997,000 unanswered requests (1,000,000 records): {:.0f} ms, {} warnings, {} findings; "
        "serve's RSS {:.0f} MiB before, peak {:.0f} MiB, {:.0f} MiB after\n",
        ms, r.value("warning_count", -1), r.contains("findings") ? r["findings"].size() : 0, before, peak, after);
    (void)serve->child->kill();
}

// 500,000 records posted in batches of 5,000 by one poster into a store
// that grows all the while, with /sessions asked every 100 ms (a page open
// beside it): the store's log is started over again and again meanwhile.
// Prints the records/s and the log's largest size seen.
void growing_store_ingest(const std::string& sidecar, const std::filesystem::path& dir) {
    const auto path = dir / "growing.db";
    const auto port = free_port();
    auto serve = start_serve(sidecar, path, port);
    if (!serve) return;
    auto wal = path;
    wal += "-wal";
    std::atomic<bool> done{false};
    std::atomic<std::uintmax_t> wal_peak{0};
    std::thread sessions([&] {
        while (!done) {
            (void)api_get(port, "/sessions");
            std::error_code ec;
            const auto size = std::filesystem::file_size(wal, ec);
            if (!ec && size > wal_peak) wal_peak = size;
            std::this_thread::sleep_for(100ms);
        }
    });
    CURL* poster = curl_easy_init();
    const std::string url = fmt::format("http://127.0.0.1:{}/inject-batch", port);
    curl_slist* hdrs = curl_slist_append(nullptr, ("X-Auth-Token: " + token).c_str());
    hdrs = curl_slist_append(hdrs, "Content-Type: application/json");
    hdrs = curl_slist_append(hdrs, "Expect:");
    std::string answer;
    curl_easy_setopt(poster, CURLOPT_URL, url.c_str());
    curl_easy_setopt(poster, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(poster, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(poster, CURLOPT_WRITEDATA, &answer);
    const int total = 500000, per_batch = 5000;
    long stored = 0;
    const auto start = clk::now();
    for (int first = 0; first < total; first += per_batch) {
        json traces = json::array();
        for (int i = first; i < first + per_batch; ++i) {
            json r = record(i, 0);
            r["session_id"] = fmt::format("bench-{}", i / 1000 % 100);
            traces.push_back(std::move(r));
        }
        const std::string body = json{{"traces", traces}}.dump();
        curl_easy_setopt(poster, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(poster, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        answer.clear();
        curl_easy_perform(poster);
        json a = json::parse(answer, nullptr, false);
        if (a.is_object() && a["injected"].is_number_integer()) stored += a["injected"].get<long>();
    }
    const double secs = std::chrono::duration<double>(clk::now() - start).count();
    done = true;
    sessions.join();
    curl_easy_cleanup(poster);
    curl_slist_free_all(hdrs);
    (void)serve->child->kill();
    if (stored != total) fmt::print("only {} of {} records were stored\n", stored, total);
    fmt::print(
        "into a growing store, batches of 5,000 with /sessions every 100 ms: {} records in {:.2f} s = {:.0f} "
        "records/s; the log's largest size seen {:.1f} MiB\n",
        total, secs, total / secs, wal_peak.load() / 1048576.0);
}

void conformance_load(const std::filesystem::path& dir, const std::string& sidecar) {
    fmt::print("serve: {}\n", sidecar);
    auto path = dir / "captured.db";
    fill_captured_store(path, 1000);
    four_at_once(sidecar, path);
    const char* n = std::getenv("CORVID_BENCH_WAITING");
    many_waiting(sidecar, path, n ? std::atoi(n) : 10000, 120s);
    unanswered_memory(sidecar, dir);
}

double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

}  // namespace

int main(int argc, char** argv) {
    const bool feed_only = argc > 1 && std::string_view(argv[1]) == "--feed-only";
    if (argc > 1 && std::string_view(argv[1]) == "--store-only") {
        corvid::testing::TempDir dir;
        conformance_and_sessions(dir.path());
        return 0;
    }
    if (argc > 1 && std::string_view(argv[1]) == "--ingest") {
        corvid::testing::TempDir dir;
        growing_store_ingest(std::getenv("CORVID_BENCH_SIDECAR") ? std::getenv("CORVID_BENCH_SIDECAR") : SIDECAR_EXE,
                             dir.path());
        return 0;
    }
    if (argc > 1 && std::string_view(argv[1]) == "--conformance-load") {
        corvid::testing::TempDir dir;
        conformance_load(dir.path(),
                         std::getenv("CORVID_BENCH_SIDECAR") ? std::getenv("CORVID_BENCH_SIDECAR") : SIDECAR_EXE);
        return 0;
    }
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    int serve_cpu = -1;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &allowed)) serve_cpu = c;
    }
    if (const char* given = std::getenv("CORVID_BENCH_CPU")) serve_cpu = std::atoi(given);
    if (CPU_COUNT(&allowed) > 1) {
        cpu_set_t others = allowed;
        CPU_CLR(serve_cpu, &others);
        sched_setaffinity(0, sizeof others, &others);
    }
    fmt::print("serve pinned to CPU {}; the bench client on the other {} CPU(s)\n", serve_cpu, CPU_COUNT(&allowed) - 1);

    // CORVID_BENCH_SIDECAR: another build's corvid-sidecar, measured the same way.
    const std::string sidecar = std::getenv("CORVID_BENCH_SIDECAR") ? std::getenv("CORVID_BENCH_SIDECAR") : SIDECAR_EXE;
    fmt::print("serve: {}\n", sidecar);
    corvid::testing::TempDir dir;
    const auto port = free_port();
    auto serve = corvid::common::spawn({"/usr/bin/taskset",
                                        {"-c", std::to_string(serve_cpu), sidecar, "serve", "--ws-port",
                                         std::to_string(port), "--db", (dir / "b.db").string()},
                                        {{"CRVD_AUTH_TOKEN", token}},
                                        {}});
    if (!serve) return 1;
    for (;;) {
        auto ev = serve->events->recv_for(10s);
        if (!ev) return 1;
        if (ev->text.find("listening on") != std::string::npos) break;
    }

    asio::io_context ioc;
    beast::websocket::stream<asio::ip::tcp::socket> ws(ioc);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws.handshake("127.0.0.1", "/ws?token=" + token);
    std::atomic<long> frames{0};
    std::mutex lat_mutex;
    std::vector<double> latencies_ms;
    std::atomic<bool> record_latency{false};
    std::thread reader([&] {
        beast::flat_buffer buf;
        for (;;) {
            beast::error_code ec;
            ws.read(buf, ec);
            if (ec) return;
            auto t1 = now_ns();
            if (record_latency) {
                auto f = json::parse(beast::buffers_to_string(buf.data()));
                std::lock_guard lock(lat_mutex);
                latencies_ms.push_back((t1 - f["data"]["bench_t0"].get<std::int64_t>()) / 1e6);
            }
            buf.consume(buf.size());
            ++frames;
        }
    });

    const std::string url = fmt::format("http://127.0.0.1:{}/inject-batch", port);
    curl_slist* hdrs = curl_slist_append(nullptr, ("X-Auth-Token: " + token).c_str());
    hdrs = curl_slist_append(hdrs, "Content-Type: application/json");
    hdrs = curl_slist_append(hdrs, "Expect:");
    // One poster: a kept connection that builds each batch, posts it and
    // waits for the answer, which comes once the batch is committed.
    struct Poster {
        CURL* h = curl_easy_init();
        std::string answer;
        ~Poster() { curl_easy_cleanup(h); }
    };
    std::atomic<long> injected{0};
    auto make_poster = [&] {
        auto p = std::make_unique<Poster>();
        curl_easy_setopt(p->h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(p->h, CURLOPT_HTTPHEADER, hdrs);
        curl_easy_setopt(p->h, CURLOPT_WRITEFUNCTION, append_body);
        curl_easy_setopt(p->h, CURLOPT_WRITEDATA, &p->answer);
        return p;
    };
    auto post = [&](Poster& p, int first, int n) {
        json traces = json::array();
        auto t0 = now_ns();
        for (int i = 0; i < n; ++i) traces.push_back(record(first + i, t0));
        std::string body = json{{"traces", traces}}.dump();
        curl_easy_setopt(p.h, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(p.h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        p.answer.clear();
        curl_easy_perform(p.h);
        json a = json::parse(p.answer, nullptr, false);
        if (a.is_object() && a["injected"].is_number_integer()) injected += a["injected"].get<long>();
    };
    auto one = make_poster();

    // Throughput: batches of 1,000 as fast as `posters` clients post them,
    // each on its own connection; done once every record has been stored
    // (the answers count them) and has arrived at the reader as a frame.
    const int total = 200000;
    int next_ts = 0;
    auto throughput = [&](int posters) {
        const long frames_before = frames, injected_before = injected;
        const int first = next_ts;
        next_ts += total;
        std::atomic<int> next_batch{0};
        auto start = clk::now();
        std::vector<std::thread> threads;
        for (int k = 0; k < posters; ++k) {
            threads.emplace_back([&, k] {
                auto own = k == 0 ? nullptr : make_poster();
                Poster& p = own ? *own : *one;
                for (int b; (b = next_batch++) < total / 1000;) post(p, first + b * 1000, 1000);
            });
        }
        for (auto& t : threads) t.join();
        while (frames < frames_before + total) std::this_thread::sleep_for(1ms);
        double secs = std::chrono::duration<double>(clk::now() - start).count();
        if (injected - injected_before != total)
            fmt::print("only {} of {} records were stored\n", injected - injected_before, total);
        fmt::print("stored and broadcast, {} poster(s): {} records in {:.2f} s = {:.0f} records/s (target >= 50,000)\n",
                   posters, total, secs, total / secs);
    };
    int posters = 3;
    if (const char* given = std::getenv("CORVID_BENCH_POSTERS")) posters = std::max(1, std::atoi(given));
    throughput(1);
    if (posters > 1) throughput(posters);

    // Latency at 5,000 records/s: 50 records every 10 ms for 5 s.
    record_latency = true;
    long before = frames;
    auto next = clk::now();
    int sent = 0;
    for (int tick = 0; tick < 500; ++tick) {
        post(*one, next_ts + sent, 50);
        sent += 50;
        next += 10ms;
        std::this_thread::sleep_until(next);
    }
    while (frames < before + sent) std::this_thread::sleep_for(1ms);
    {
        std::lock_guard lock(lat_mutex);
        fmt::print("insert-to-frame at 5,000 records/s: p50 {:.2f} ms, p99 {:.2f} ms (target p99 < 20 ms)\n",
                   pct(latencies_ms, 0.5), pct(latencies_ms, 0.99));
    }
    // A read blocked in another thread ends on shutdown, not on close.
    beast::error_code ignored;
    ws.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    reader.join();
    ws.next_layer().close(ignored);
    (void)serve->child->kill();
    one.reset();
    curl_slist_free_all(hdrs);
    growing_store_ingest(sidecar, dir.path());
    if (feed_only) return 0;

    // get-traces on 1,000,000 rows.
    auto big = dir / "big.db";
    {
        auto store = corvid::sidecar::TraceStore::open(big, corvid::sidecar::TraceStore::Mode::ReadWrite);
        for (int b = 0; b < 100; ++b) {
            std::vector<corvid::sidecar::IncomingTrace> batch;
            for (int i = 0; i < 10000; ++i) batch.push_back({record(b * 10000 + i, 0), false});
            (void)(*store)->insert(batch);
        }
    }
    std::vector<double> runs;
    for (int i = 0; i < 10; ++i) {
        auto t = clk::now();
        auto out = corvid::common::run_to_completion(
            {sidecar, {"get-traces", "--db", big.string(), "--limit", "300"}, {}, {}});
        runs.push_back(std::chrono::duration<double, std::milli>(clk::now() - t).count());
        if (i == 0 && (!out || out->stdout_bytes.find("\"count\":300") == std::string::npos))
            fmt::print("get-traces failed\n");
    }
    auto ro = corvid::sidecar::TraceStore::open(big, corvid::sidecar::TraceStore::Mode::ReadOnly);
    auto t = clk::now();
    for (int i = 0; i < 10; ++i) (void)(*ro)->recent(300);
    double query_ms = std::chrono::duration<double, std::milli>(clk::now() - t).count() / 10;
    // The floor under the whole-process figure: starting any process the same way.
    std::vector<double> floor_runs;
    for (int i = 0; i < 10; ++i) {
        auto t = clk::now();
        (void)corvid::common::run_to_completion({"/bin/true", {}, {}, {}});
        floor_runs.push_back(std::chrono::duration<double, std::milli>(clk::now() - t).count());
    }
    fmt::print(
        "get-traces --limit 300 on 1,000,000 rows: median {:.2f} ms per run incl. process start, query alone {:.2f} ms "
        "(target < 20 ms)\n",
        pct(runs, 0.5), query_ms);
    fmt::print("process-start floor: /bin/true started the same way, median {:.2f} ms\n", pct(floor_runs, 0.5));
    conformance_and_sessions(dir.path());
    return 0;
}
