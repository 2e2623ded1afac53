#pragma once

// An AI client that rewrites its own file all the time: every 2 ms it reads
// the file, counts one up under a key of its own and writes the file back,
// by turns in place (truncate, then the text in two halves) and by a
// temporary file swapped into place. It is a careful client: what another
// program wrote meanwhile is kept (in place, it checks the bytes through
// the descriptor it writes with; by swap, it reads what the swap replaced
// and builds on it), so that every change it finds undone was undone by
// the other program. lost() counts those: each time the file holds a
// smaller count than the one it last wrote.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace corvid::client_files::testing {

class BusyClient {
public:
    static constexpr const char* counter_key = "clientWrites";

    explicit BusyClient(std::filesystem::path file) : file_(std::move(file)) {
        thread_ = std::thread([this] { run(); });
    }
    ~BusyClient() { stop(); }
    BusyClient(const BusyClient&) = delete;
    BusyClient& operator=(const BusyClient&) = delete;

    // Ends the writes, then counts a last one that was lost.
    void stop() {
        if (!thread_.joinable()) return;
        stop_ = true;
        thread_.join();
        if (auto text = read_path(file_)) {
            auto count = counter_of(*text);
            if (count && *count < written_) ++lost_;
        }
    }

    std::uint64_t writes() const { return written_.load(); }
    std::uint64_t lost() const { return lost_.load(); }
    // Reads that did not parse (the other program's files are whole, so
    // any would be a half-written file of its own making).
    std::uint64_t torn_reads() const { return torn_.load(); }

private:
    static std::optional<std::string> read_fd(int fd) {
        std::string out;
        char buf[8192];
        off_t at = 0;
        for (;;) {
            ssize_t n = ::pread(fd, buf, sizeof buf, at);
            if (n < 0) return std::nullopt;
            if (n == 0) return out;
            out.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
    }
    static std::optional<std::string> read_path(const std::filesystem::path& p) {
        int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        auto text = read_fd(fd);
        ::close(fd);
        return text;
    }
    static std::optional<std::uint64_t> counter_of(const std::string& text) {
        auto doc = nlohmann::json::parse(text, nullptr, false);
        if (!doc.is_object()) return std::nullopt;
        auto it = doc.find(counter_key);
        return it != doc.end() && it->is_number_unsigned() ? std::optional(it->get<std::uint64_t>()) : std::uint64_t{0};
    }
    static std::optional<std::string> with_count(const std::string& text, std::uint64_t count) {
        auto doc = nlohmann::json::parse(text, nullptr, false);
        if (!doc.is_object()) return std::nullopt;
        doc[counter_key] = count;
        return doc.dump(2);
    }

    // A version of the file written over our last write without it.
    void count_if_behind(const std::string& text) {
        auto count = counter_of(text);
        if (count && *count < written_) ++lost_;
    }

    void run() {
        bool in_place = false;
        while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            in_place = !in_place;
            auto text = read_path(file_);
            if (!text) continue;
            auto count = counter_of(*text);
            if (!count) {
                ++torn_;
                continue;
            }
            count_if_behind(*text);
            const std::uint64_t next = written_ + 1;
            if (in_place ? write_in_place(*text, next) : write_by_swap(*text, next)) written_ = next;
        }
    }

    bool write_in_place(const std::string& read, std::uint64_t next) {
        int fd = ::open(file_.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return false;
        // The bytes this descriptor writes over: another program's rename
        // since the read shows here, and its version is built on.
        auto now = read_fd(fd);
        if (now && *now != read) count_if_behind(*now);
        auto text = now ? with_count(*now, next) : std::nullopt;
        bool ok = false;
        if (text && ::ftruncate(fd, 0) == 0) {
            const std::size_t half = text->size() / 2;
            ok = ::pwrite(fd, text->data(), half, 0) == static_cast<ssize_t>(half);
            std::this_thread::yield();
            ok = ok && ::pwrite(fd, text->data() + half, text->size() - half, static_cast<off_t>(half)) ==
                           static_cast<ssize_t>(text->size() - half);
        }
        ::close(fd);
        return ok;
    }

    bool write_by_swap(const std::string& read, std::uint64_t next) {
        const std::filesystem::path temp = file_.string() + ".client-tmp";
        std::string base = read;   // what the new text is built on
        std::string there = read;  // what the file is taken to hold
        for (int tries = 0; tries < 50; ++tries) {
            auto text = with_count(base, next);
            if (!text) return false;
            int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) return false;
            const bool written = ::write(fd, text->data(), text->size()) == static_cast<ssize_t>(text->size());
            ::close(fd);
            if (!written) return false;
            if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, file_.c_str(), RENAME_EXCHANGE) != 0) {
                ::unlink(temp.c_str());
                return false;
            }
            auto replaced = read_path(temp);
            ::unlink(temp.c_str());
            if (!replaced || *replaced == there) return true;
            // Another program wrote between the read and the swap: its
            // version, not ours, is built on.
            count_if_behind(*replaced);
            base = *replaced;
            there = *text;
        }
        return false;
    }

    std::filesystem::path file_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> written_{0};
    std::atomic<std::uint64_t> lost_{0};
    std::atomic<std::uint64_t> torn_{0};
    std::thread thread_;
};

inline std::optional<std::string> read_text(const std::filesystem::path& p) {
    std::FILE* f = std::fopen(p.c_str(), "r");
    if (f == nullptr) return std::nullopt;
    std::string out;
    char buf[8192];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
    return out;
}

// Start/stop cycles of the tests beside a busy client: a few by default,
// as many as CORVID_BUSY_CLIENT_CYCLES says in a longer run by hand.
inline int busy_client_cycles() {
    const char* text = std::getenv("CORVID_BUSY_CLIENT_CYCLES");
    const int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? n : 10;
}

// Whether the file shows `expected` `after` an answer, judged on whole
// versions of it: a read of the client's in-place write half done (it
// truncates, then writes two halves) tells nothing, and on a busy machine
// the client can be held between its halves for tens of milliseconds. A
// whole version without it is read again for the few milliseconds a
// careful client's own swap over ours takes to be built on again.
inline bool shows_after(const std::filesystem::path& file, const std::function<bool(const nlohmann::json&)>& expected,
                        std::chrono::milliseconds after = std::chrono::milliseconds(300)) {
    std::this_thread::sleep_for(after);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int whole = 0; whole < 20 && std::chrono::steady_clock::now() < give_up;) {
        auto doc = nlohmann::json::parse(read_text(file).value_or(""), nullptr, false);
        if (doc.is_object()) {
            if (expected(doc)) return true;
            ++whole;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// A careless client: it read its file before another program's write and
// writes back what it read, plus a change of its own, as soon as the other
// program's change shows in the file; `times` times (each time building on
// the file as it read it just before), or until stopped. Its own change
// counts its writes up from `from`.
class StaleWriter {
public:
    using Shows = std::function<bool(const std::string& text)>;
    static constexpr const char* counter_key = "staleWrites";

    StaleWriter(std::filesystem::path file, Shows shows, int times, int from = 0)
        : file_(std::move(file)), from_(from) {
        // Its first read is made before the other program's write.
        std::optional<std::string> first = read_text(file_);
        thread_ = std::thread([this, shows = std::move(shows), times, read = std::move(first)]() mutable {
            for (int k = 0; k < times && !stop_; ++k) {
                for (;;) {
                    auto text = read_text(file_);
                    if (stop_) return;
                    if (text && shows(*text)) break;
                    if (text) read = text;
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                auto doc = nlohmann::json::parse(read.value_or("{}"), nullptr, false);
                if (!doc.is_object()) doc = nlohmann::json::object();
                doc[counter_key] = from_ + ++written_;
                const std::filesystem::path temp = file_.string() + ".stale-tmp";
                {
                    std::FILE* f = std::fopen(temp.c_str(), "w");
                    if (f == nullptr) return;
                    const std::string text = doc.dump(2);
                    std::fwrite(text.data(), 1, text.size(), f);
                    std::fclose(f);
                }
                std::filesystem::rename(temp, file_);
            }
        });
    }
    ~StaleWriter() { stop(); }
    StaleWriter(const StaleWriter&) = delete;
    StaleWriter& operator=(const StaleWriter&) = delete;

    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Waits until the writes are done.
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    int writes() const { return written_.load(); }

private:
    std::filesystem::path file_;
    const int from_;
    std::atomic<bool> stop_{false};
    std::atomic<int> written_{0};
    std::thread thread_;
};

}  // namespace corvid::client_files::testing
