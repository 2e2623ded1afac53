#pragma once

// The updater of a per-user installation on Linux: the update feed over
// HTTPS, the artefact's download, its minisign signature checked with the
// built-in key, its unpacking beside the running version and the switch of
// R/current (see common/install_layout.h) before the hand-over to the new
// program.
//
// The feed, JSON at the feed address, at most 1 MiB:
//   {"version", "notes"?, "pub_date"?,
//    "platforms": {"linux-x86_64": {"url", "signature"}}}
// with `signature` the base64 form of the artefact's .minisig text.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "updater/minisign.h"
#include "updater/updater.h"

namespace corvid::updater {

inline constexpr std::size_t max_feed_bytes = 1u << 20;
inline constexpr std::size_t max_artefact_bytes = 512u << 20;
inline constexpr int max_redirects = 5;

// The feed's answer measured against our own version: an update, no
// update, or an updater error for a feed that is not one.
CheckOutcome read_feed(const std::string& body, const std::string& own_version);

struct LinuxUpdaterConfig {
    std::string feed_url;
    PublicKey key;
    std::string own_version;
    // This program's own file, as /proc/self/exe names it.
    std::filesystem::path executable;
    // Certificate authorities instead of the system's (tests).
    std::optional<std::filesystem::path> ca_file;
    std::chrono::milliseconds download_stall_limit = std::chrono::seconds(30);
    std::chrono::milliseconds download_time_limit = std::chrono::hours(2);
    std::size_t max_download_bytes = max_artefact_bytes;
    // Starts `program` in place of this one and ends this process with 0;
    // returns only when the program could not be started (this process goes
    // on).
    std::function<Result<void>(const std::filesystem::path& program)> hand_over;
    // Points R/current at versions/<version> (a new link renamed over it);
    // tests put a failure here.
    std::function<Result<void>(const std::filesystem::path& root, const std::string& version)> switch_current;
};

// A new link renamed over R/current, so it always names one version.
Result<void> switch_current_link(const std::filesystem::path& root, const std::string& version);

class LinuxUpdater : public Updater {
public:
    explicit LinuxUpdater(LinuxUpdaterConfig config);

    CheckOutcome check(std::chrono::seconds limit) override;
    Result<std::unique_ptr<StagedUpdate>> stage(const UpdateInfo& update) override;
    Result<void> switch_and_hand_over(StagedUpdate& staged) override;
    Result<void> can_update_itself() override;

private:
    LinuxUpdaterConfig config_;
};

// The program's updater: its feed address, key (base64 of the key file) and
// version, /proc/self/exe, and the given hand-over.
UpdaterSource linux_updater_source(std::string feed_url, std::string public_key, std::string own_version,
                                   std::function<Result<void>(const std::filesystem::path&)> hand_over);

}  // namespace corvid::updater
