#pragma once

// What both intercepts (HTTP and stdio) do alike to an AI client's file:
// one read-modify-write at a time, a rewrite that never loses what the
// client wrote meanwhile, and the form the file is written back in.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace corvid::client_files {

namespace fs = std::filesystem;

// Held while one file is read, changed and written back: a mutex of this
// process and, where the application data folder is known, an flock on a
// lock file of ours there, so that two of our processes take turns too.
// Keyed by the file's real path.
class FileLock {
public:
    FileLock(std::unique_lock<std::mutex> in_process, int fd);
    ~FileLock();
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&&) = delete;

private:
    std::unique_lock<std::mutex> in_process_;
    int fd_ = -1;
};

FileLock lock_config_file(const fs::path& path);

// What a change makes of the file's text.
struct Change {
    // The new text; none (and no error): the file stays as it is.
    std::optional<std::string> text;
    // The change cannot be made: nothing is written and this is the answer.
    std::optional<std::string> error;
    // The error is that the text does not parse: the client may be writing
    // the file just now, so it is read again for a while.
    bool unreadable = false;
    // The new file's mode; none: the file's own.
    std::optional<mode_t> mode;
    // With `unreadable`: what is written when the text still does not
    // parse once the wait is over (else the error is the answer).
    std::optional<std::string> otherwise;

    static Change write(std::string text, std::optional<mode_t> mode = std::nullopt) {
        return {std::move(text), std::nullopt, false, mode, std::nullopt};
    }
    static Change keep() { return {}; }
    static Change refuse(std::string why) { return {std::nullopt, std::move(why), false, std::nullopt, std::nullopt}; }
    static Change not_parsed(std::string why) {
        return {std::nullopt, std::move(why), true, std::nullopt, std::nullopt};
    }
};

// Given the file's bytes as just read, or the read's error (a missing file
// included).
using ChangeFn = std::function<Change(const Result<std::string>& current)>;

// Whether the file's text holds the change; none when that cannot be told
// (a text that does not parse, perhaps half-written).
using HoldsFn = std::function<std::optional<bool>(const std::string& text)>;

struct RewriteOptions {
    // "{}" is the system's text, or what the race left.
    std::string write_failure_form = "Write failed: {}";
    // How long a text that does not parse is read again.
    std::chrono::milliseconds unreadable_for{1500};
    // How long a client that holds its file open to write is waited for,
    // before the check and in the file a swap replaced.
    std::chrono::milliseconds writer_wait{250};
    // Rewrites tried while the file keeps changing under them.
    int attempts = 12;
    // The mode of a file that does not exist yet.
    mode_t new_file_mode = 0644;
    // With `holds`: once ours is in place, the file is watched this long
    // for a client write that takes the change away again (a client that
    // read the file before our write and writes back what it read, plus its
    // own change); the change is then made again on the client's version.
    HoldsFn holds;
    std::chrono::milliseconds watch_for{250};
    // Times the change is made again before the answer is that the file
    // keeps changing.
    int rounds = 8;
};

// Reads the file, applies `change` and puts the result in its place through
// a temporary file, under lock_config_file. Just before the temporary takes
// the file's place the file is read again: when its client changed it, the
// change is applied to the client's version instead. Where the file system
// can swap two names at once, the swap hands back the file it replaced, so
// a client write that landed between that check and the swap is caught
// too and built on, also one that a client still writing in place puts
// there after the swap. With `options.holds`, the answer comes once the
// file has held the change for `watch_for` after the last write. Answers
// with the change's error, or the write's.
Result<void> rewrite_config_file(const fs::path& path, const ChangeFn& change, const RewriteOptions& options = {});

// Two-space indentation, members sorted by key, no final newline.
std::string pretty_json(const nlohmann::json& document);

}  // namespace corvid::client_files
