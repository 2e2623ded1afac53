#pragma once

// Test fixture for supervision and proxy mode: a fake `corvid-sidecar`
// script in a private folder that records each start (its process id,
// arguments and the variables we pass), recorded diagnostic lines and page
// events, a service loop of the fixture's own, and background tasks run on
// threads the fixture joins.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "common/env.h"
#include "common/paths.h"
#include "common/testing/test_support.h"
#include "sidecar/supervisor.h"
#include "sidecar/token.h"

namespace corvid::supervisor::testing {

using namespace std::chrono_literals;

inline const std::string test_key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
inline const std::string capture_secret = "capture-secret-of-this-run";

struct Start {
    pid_t pid = -1;
    std::vector<std::string> args;
    std::string token, parent_pid, relay_key, capture_secret, mcp_header, upstream_url;  // "<unset>" when not passed
};

inline std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(line);
    while (std::getline(in, part, '\t')) parts.push_back(part);
    return parts;
}

inline bool process_alive(pid_t pid) {
    // A zombie still answers kill(0); its state in /proc tells.
    std::string stat = corvid::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The children of this process that have ended and are not reaped: state Z
// in /proc, this process as their parent.
inline std::vector<pid_t> zombie_children() {
    std::vector<pid_t> out;
    const std::string me = std::to_string(::getpid());
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // "pid (comm) S ppid ...": the name may hold spaces and parentheses.
        std::string stat = corvid::testing::read_file(entry.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state, ppid;
        rest >> state >> ppid;
        if (state == "Z" && ppid == me) out.push_back(std::stoi(name));
    }
    return out;
}

class SidecarTest : public ::testing::Test {
protected:
    // What the fake does after recording its start, per verb.
    static constexpr const char* exit_at_once = "echo \"run $n starting\" >&2; echo \"run $n failing\" >&2; exit 1";
    static constexpr const char* serve_until_killed = "exec sleep 600";
    static constexpr const char* verbs =
        "case \"$1\" in\n"
        "  serve) exec sleep 600 ;;\n"
        "  http) echo \"proxy up $$\" >&2; cat >/dev/null; echo \"$$\" >> \"$d/ended.log\" ;;\n"
        "esac";
    // An intercept's proxy: says it is up on standard error (with one byte
    // that is not UTF-8) and on standard output, then serves the listener
    // it was handed (descriptor 3) until killed, saying so as the real one
    // does, or exits 1 when it cannot.
    static constexpr const char* listening_verbs =
        "case \"$1\" in\n"
        "  serve) exec sleep 600 ;;\n"
        "  http) port=''; prev=''; for a in \"$@\"; do [ \"$prev\" = --port ] && port=$a; prev=$a; done\n"
        "    echo \"proxy up $$\" >&2; printf 'raw \\377 byte\\n' >&2; echo 'listening on stdout'\n"
        "    exec node -e 'const s = require(\"net\").createServer((c) => c.destroy());\n"
        "      s.on(\"error\", (e) => { console.error(\"http: cannot listen on 127.0.0.1:\" + process.argv[1] + \": \" "
        "+ e.code); process.exit(1); });\n"
        "      s.listen({fd: 3}, () => console.error(\"http: proxying 127.0.0.1:\" + process.argv[1] + \" to "
        "fake\"));' "
        "\"$port\" ;;\n"
        "esac";

    void SetUp() override {
        sidecar_stop_requested.store(false);
        sidecar_restart_count.store(0);
        sidecar_monitor_active.store(false);
        install_token_key(test_key);
        common::set_executable_dir_override(bin_.path());
        context_.log = [this](std::string_view prefix, std::string_view message) {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::string(prefix) + std::string(message));
        };
        context_.emit = [this](const std::string& name, const nlohmann::json& payload) {
            std::lock_guard lock(mutex_);
            events_.emplace_back(name, payload);
        };
        context_.spawn_task = [this](std::function<void()> task) {
            std::lock_guard lock(mutex_);
            tasks_.emplace_back(std::move(task));
        };
        context_.loop = loop_.get_executor();
        context_.capture_secret = capture_secret;
        loop_thread_ = std::thread([this] { loop_.run(); });
    }

    void TearDown() override {
        stop_sidecar(*context_.handle);
        extra_teardown();
        for (;;) {
            std::thread t;
            {
                std::lock_guard lock(mutex_);
                if (tasks_.empty()) break;
                t = std::move(tasks_.back());
                tasks_.pop_back();
            }
            t.join();
        }
        // What the supervisions left on the loop ends with them.
        (void)wait_until([] { return !sidecar_monitor_active.load(); }, 5s);
        work_.reset();
        loop_.stop();
        loop_thread_.join();
    }

    virtual void extra_teardown() {}

    void install_fake(const std::string& behaviour) {
        const auto path = bin_ / "corvid-sidecar";
        corvid::testing::write_file(
            path,
            "#!/bin/sh\n"
            "d='" +
                bin_.path().string() +
                "'\n"
                "n=$(cat \"$d/count\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$d/count\"\n"
                // One write per line: the serve and http fakes may log at the same moment.
                "line=\"$$\"; for a in \"$@\"; do line=\"$line$(printf '\\t%s.' \"$a\")\"; line=\"${line%.}\"; done\n"
                "printf '%s\\n' \"$line\" >> \"$d/argv.log\"\n"
                "printf '%s\\t%s\\t%s\\t%s\\t%s\\t%s\\t%s\\n' \"$$\" \"${CRVD_AUTH_TOKEN-<unset>}\" "
                "\"${CRVD_PARENT_PID-<unset>}\" "
                "\"${CRVD_RELAY_API_KEY-<unset>}\" \"${CRVD_CAPTURE_SECRET-<unset>}\" \"${CRVD_MCP_HEADER-<unset>}\" "
                "\"${CRVD_UPSTREAM_URL-<unset>}\" >> \"$d/env.log\"\n" +
                behaviour + "\n");
        ::chmod(path.c_str(), 0755);
    }

    // Each start's argument line and environment line, matched by pid; a
    // line still being written (no newline yet) is not read.
    std::vector<Start> starts() const {
        const auto complete_lines = [](const std::string& text) {
            std::vector<std::vector<std::string>> lines;
            std::size_t from = 0;
            for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
                lines.push_back(split_tabs(text.substr(from, nl - from)));
            return lines;
        };
        std::map<std::string, std::vector<std::string>> env_of;
        for (auto& vars : complete_lines(corvid::testing::read_file(bin_ / "env.log")))
            if (!vars.empty()) env_of[vars[0]] = vars;
        std::vector<Start> out;
        for (auto& parts : complete_lines(corvid::testing::read_file(bin_ / "argv.log"))) {
            if (parts.empty() || !env_of.contains(parts[0])) continue;
            const auto& vars = env_of[parts[0]];
            Start s;
            s.pid = std::stoi(parts.at(0));
            s.args.assign(parts.begin() + 1, parts.end());
            if (vars.size() == 7) {
                s.token = vars[1];
                s.parent_pid = vars[2];
                s.relay_key = vars[3];
                s.capture_secret = vars[4];
                s.mcp_header = vars[5];
                s.upstream_url = vars[6];
            }
            out.push_back(std::move(s));
        }
        return out;
    }

    std::vector<Start> starts_of(const std::string& verb) const {
        std::vector<Start> out;
        for (auto& s : starts())
            if (!s.args.empty() && s.args[0] == verb) out.push_back(s);
        return out;
    }

    std::vector<pid_t> ended_proxies() const {
        std::vector<pid_t> out;
        std::istringstream in(corvid::testing::read_file(bin_ / "ended.log"));
        std::string line;
        while (std::getline(in, line))
            if (!line.empty()) out.push_back(std::stoi(line));
        return out;
    }

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    bool has_line(const std::string& line) const {
        for (auto& l : lines())
            if (l == line) return true;
        return false;
    }

    std::vector<std::pair<std::string, nlohmann::json>> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    bool wait_for_starts(std::size_t n, const std::string& verb = "serve") const {
        return wait_until([&] { return starts_of(verb).size() >= n; });
    }

    // Stops the serve supervision and waits for it to end.
    void stop_and_wait() {
        stop_sidecar(*context_.handle);
        ASSERT_TRUE(wait_until([] { return !sidecar_monitor_active.load(); }));
    }

    corvid::testing::TempDir bin_;
    corvid::testing::TempDir data_;
    SidecarContext context_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
    std::vector<std::thread> tasks_;
    // Never destroyed: a child's detached reader thread may still hand the
    // loop an event after the test has ended (stopped, the loop runs none).
    boost::asio::io_context& loop_ = *new boost::asio::io_context(1);
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
        boost::asio::make_work_guard(loop_);
    std::thread loop_thread_;
};

}  // namespace corvid::supervisor::testing
