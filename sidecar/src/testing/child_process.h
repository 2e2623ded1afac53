#pragma once

// A program an end-to-end test runs beside the one it tests (serve, a relay,
// a scripted peer), its output gathered on a thread of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/process.h"

namespace corvid::sidecar::testing {

class ChildProcess {
public:
    // How the process is ended with its handle (or by stop()): killed at
    // once, or first given the end of its standard input, which a relay
    // passes on to its server so that neither is left behind, and killed
    // only when it has not ended a second later.
    enum class Ending { kill, close_stdin_first };

    explicit ChildProcess(corvid::common::Command cmd, Ending ending = Ending::kill) : ending_(ending) {
        using corvid::common::ProcessEvent;
        auto s = corvid::common::spawn(std::move(cmd));
        EXPECT_TRUE(s) << (s ? "" : s.error());
        if (!s) return;
        spawned_ = std::move(*s);
        reader_ = std::thread([this, events = spawned_.events] {
            while (auto ev = events->recv()) {
                std::lock_guard lock(mutex_);
                if (ev->kind == ProcessEvent::Kind::Stdout) stdout_.push_back(ev->text);
                if (ev->kind == ProcessEvent::Kind::Stderr) stderr_ += ev->text + "\n";
                // A server it started may keep its output open a moment longer.
                if (ev->kind == ProcessEvent::Kind::Terminated) {
                    ended_ = true;
                    break;
                }
            }
        });
    }
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void stop() {
        using namespace std::chrono_literals;
        if (spawned_.child) {
            if (ending_ == Ending::kill) {
                (void)spawned_.child->kill();
            } else {
                spawned_.child->close_stdin();
                if (!wait([&] { return ended_; }, 1s)) (void)spawned_.child->kill();
            }
        }
        if (reader_.joinable()) reader_.join();
        spawned_ = {};
    }

    // Waits until `pred` holds for what came so far. `pred` runs with the
    // output locked: it reads the members, not lines() or err().
    bool wait(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        using namespace std::chrono_literals;
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            {
                std::lock_guard lock(mutex_);
                if (pred()) return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    bool wait_stderr(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return wait([&] { return stderr_.find(text) != std::string::npos; }, limit);
    }
    // In standard output or standard error.
    bool wait_output(const std::string& text) {
        return wait([&] {
            for (const auto& line : stdout_) {
                if (line.find(text) != std::string::npos) return true;
            }
            return stderr_.find(text) != std::string::npos;
        });
    }
    // The first line of standard output, once one came.
    std::string first_stdout() {
        wait([&] { return !stdout_.empty(); });
        std::lock_guard lock(mutex_);
        return stdout_.empty() ? "" : stdout_.front();
    }
    pid_t pid() const { return spawned_.child ? spawned_.child->pid() : -1; }
    void write(const std::string& line) { ASSERT_TRUE(spawned_.child->write_stdin(line + "\n")); }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return stdout_;
    }
    std::string err() {
        std::lock_guard lock(mutex_);
        return stderr_;
    }

protected:
    Ending ending_;
    corvid::common::Spawned spawned_;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<std::string> stdout_;
    std::string stderr_;
    bool ended_ = false;
};

}  // namespace corvid::sidecar::testing
