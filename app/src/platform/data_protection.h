#pragma once

// Keeps secrets (API keys in the settings file) unreadable to anyone but the
// user: each value is sealed with AES-256-GCM under a per-user key that lives
// in a file only its owner can read, in a folder only its owner can enter,
// away from the application data folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvid::platform {

// The marker that opens every protected text; what follows is base64.
inline constexpr std::string_view protected_prefix = "corvid-protected:v1:";

// The key file: $XDG_DATA_HOME (absolute), else $HOME/.local/share, joined
// with the application identifier, "keys" and "settings.key".
Result<std::filesystem::path> protection_key_path();

bool is_protected(std::string_view stored);

// The protected text of a secret. Makes the key file when there is none;
// an existing key is never replaced. Errors are plain texts.
Result<std::string> protect_secret(std::string_view plain);

// The secret a stored text holds: a protected text is opened; any other text
// is a secret stored in the clear by an older version and comes back as it
// stands. Nothing when a protected text cannot be opened (the key is gone
// or is another one, or the text was altered). Never makes a key.
std::optional<std::string> unprotect_secret(std::string_view stored);

}  // namespace corvid::platform
