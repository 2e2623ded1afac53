#pragma once

// The auth token shared with the sidecar: HMAC-SHA256 of "<uuid>:<seconds>"
// under the token key, as 64 lower-case hex characters.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvid::supervisor {

namespace fs = std::filesystem;

// A version-4 UUID of the 16 bytes, lower case and hyphenated.
std::string uuid_v4_text(std::array<std::uint8_t, 16> bytes);

// The token of one UUID text and one UNIX time under a key (64 ASCII bytes,
// used as they stand).
std::string auth_token_for(std::string_view uuid, std::int64_t unix_seconds, std::string_view key);

// A fresh token under the given key: a random UUID and the current time.
std::string new_auth_token(std::string_view key);

// A fresh token under the program's token key (token_key()).
std::string new_auth_token();

// The secret our own capture processes show serve with their records (so
// that serve keeps what a replay needs): 64 hex characters, HMAC-SHA256 of
// a fixed label under the key. The same in every run that keeps its key:
// an intercept proxy that outlived the program that started it still finds
// the next run's serve to be ours, and hands it the records it held.
std::string capture_secret_for(std::string_view key);

// The secret under the program's token key.
std::string new_capture_secret();

// 64 lower-case hex characters.
bool is_token_key(std::string_view text);

// Where the token key is kept: outside the application data folder, in the
// per-user state folder ($XDG_STATE_HOME, else $HOME/.local/state), under
// the application identifier.
Result<fs::path> token_key_path();

// Reads the key kept at `path`, or makes one from the random source and
// keeps it there (folder 0700, file 0600). A file that is not a key is
// replaced; a file that others may read is made private again.
Result<std::string> load_or_create_token_key(const fs::path& path);

// The program's token key, read or made once. When it cannot be kept, a
// random key for this run only is used, with one diagnostic line.
std::string token_key();

// Puts a key in place of the kept one (the composition root, tests).
void install_token_key(std::string key);

}  // namespace corvid::supervisor
