/*
 * Implements the Linux per-user updater: feed check, staging of a signed artefact beside the
 * running version, switch of the current link, and hand-over. check fetches the feed over HTTPS
 * within size and redirect caps, and read_feed validates it and reports an update only for a
 * strictly newer version. stage downloads into a private staging folder inside the install root,
 * verifies the signature before unpacking, and moves the unpacked folder to versions/<version>.
 * The LinuxStagedUpdate it returns must be passed to switch_and_hand_over, which repoints current,
 * prunes old versions and starts the new program, switching back if that start fails.
 */
#include "updater/linux_updater.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/http_client.h"
#include "common/install_layout.h"
#include "common/json_limits.h"
#include "common/paths.h"
#include "common/semver.h"
#include "updater/artefact.h"

namespace corvid::updater {
namespace fs = std::filesystem;
using common::os_error_text;

namespace {

constexpr std::string_view platform_key = "linux-x86_64";

UpdaterError feed_error(std::string text) { return UpdaterError{"the update feed is unusable: " + std::move(text)}; }

std::string signature_failure(const std::string& why) { return "update signature check failed: " + why; }

// Owns the leftovers of one staging. Every early return in stage destroys it, which deletes the
// staging folder and, unless keep_version is set, the version folder already moved in.
class LinuxStagedUpdate : public StagedUpdate {
public:
    fs::path root;
    fs::path staging;
    std::string version;
    bool keep_version = false;  // R/current points there (or the process is ending)

    // Removal errors go into ec and are dropped, so the destructor never throws.
    ~LinuxStagedUpdate() override {
        std::error_code ec;
        if (!staging.empty()) fs::remove_all(staging, ec);
        // version is filled in only after the move into versions/ succeeds, so a failure before
        // that point never makes the destructor delete a version folder.
        if (!keep_version && !version.empty()) fs::remove_all(root / "versions" / version, ec);
    }
};

}  // namespace

CheckOutcome read_feed(const std::string& body, const std::string& own_version) {
    auto feed = corvid::json::parse_or_discarded(body);
    // Malformed JSON comes back as a discarded value instead of throwing, so it becomes a feed
    // error.
    if (feed.is_discarded() || !feed.is_object()) return feed_error("it is not a JSON object");
    if (!feed.contains("version") || !feed["version"].is_string()) return feed_error("it names no version");
    const std::string version = feed["version"];
    auto offered = parse_semver(version);
    if (!offered) return feed_error(fmt::format("\"{}\" is not a semantic version", version));
    auto own = parse_semver(own_version);
    // A bad version of our own is reported as a plain updater error rather than being blamed on
    // the feed.
    if (!own) return UpdaterError{fmt::format("this program's version \"{}\" is not a semantic version", own_version)};
    std::optional<std::string> notes;
    // notes may be missing or null; any other non-text value rejects the whole feed.
    if (feed.contains("notes") && !feed["notes"].is_null()) {
        if (!feed["notes"].is_string()) return feed_error("its notes are not text");
        notes = feed["notes"].get<std::string>();
    }
    const auto platforms = feed.find("platforms");
    // Every field is validated before the versions are compared, so a malformed feed is reported
    // even when it offers nothing newer.
    if (platforms == feed.end() || !platforms->is_object() || !platforms->contains(platform_key))
        return feed_error(fmt::format("it offers no {} build", platform_key));
    const auto& entry = (*platforms)[std::string(platform_key)];
    if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() || !entry.contains("signature") ||
        !entry["signature"].is_string())
        return feed_error(fmt::format("its {} entry lacks a url or a signature", platform_key));
    // Never a downgrade, nor the same version again.
    if (compare_semver(*offered, *own) <= 0) return NoUpdate{};
    return UpdateInfo{version, notes, entry["url"], entry["signature"]};
}

Result<void> switch_current_link(const fs::path& root, const std::string& version) {
    const fs::path next = root / ".current-next";
    std::error_code ec;
    // A stale .current-next left by an interrupted earlier switch is removed first so the link can
    // be created. The target versions/<version> is relative, so it resolves against root wherever
    // root lives.
    fs::remove(next, ec);
    fs::create_symlink(fs::path("versions") / version, next, ec);
    if (ec) return make_error(fmt::format("cannot make the link to {}: {}", version, ec.message()));
    fs::rename(next, root / "current", ec);
    if (ec) {
        // The temporary link is removed so that it does not linger after a failed rename.
        fs::remove(next, ec);
        return make_error(fmt::format("cannot switch to {}: {}", version, ec.message()));
    }
    return {};
}

LinuxUpdater::LinuxUpdater(LinuxUpdaterConfig config) : config_(std::move(config)) {
    // With no switch_current supplied, the real link switch is used; tests supply a failing one
    // instead.
    if (!config_.switch_current) config_.switch_current = switch_current_link;
}

CheckOutcome LinuxUpdater::check(std::chrono::seconds limit) {
    common::HttpRequest request;
    request.url = config_.feed_url;
    request.headers.emplace_back("Accept", "application/json");
    request.timeout = limit;
    // The feed body is capped at max_feed_bytes (1 MiB).
    request.max_response_bytes = max_feed_bytes;
    request.https_only = true;
    request.max_redirects = max_redirects;
    request.ca_file = config_.ca_file;
    auto answer = common::http_send(request);
    // The timeout is tested before replied(), so it yields TimedOut rather than an
    // unreachable-feed error.
    if (answer.timed_out) return TimedOut{};
    if (!answer.replied()) return UpdaterError{"the update feed could not be reached: " + answer.error};
    if (!answer.success()) return UpdaterError{fmt::format("the update feed answered with status {}", answer.status)};
    return read_feed(answer.body, config_.own_version);
}

Result<void> LinuxUpdater::can_update_itself() {
    auto installed = common::installed_version_of(config_.executable);
    auto refuse = [](const std::string& why) {
        return make_error(
            fmt::format("this installation cannot update itself ({}); update it the way it was installed", why));
    };
    if (!installed)
        return refuse(fmt::format("{} is not the current version of an install root", config_.executable.string()));
    // The root must be writable by this process, because the staging folder, versions/ and the
    // current link all live in it.
    if (::access(installed->root.c_str(), W_OK) != 0)
        return refuse(fmt::format("{} is not writable", installed->root.string()));
    return {};
}

Result<std::unique_ptr<StagedUpdate>> LinuxUpdater::stage(const UpdateInfo& update) {
    if (auto able = can_update_itself(); !able) return make_error(able.error());
    // The dereference relies on can_update_itself having just succeeded for the same executable.
    const fs::path root = common::installed_version_of(config_.executable)->root;
    // The version becomes a folder name under versions/, so a slash is refused.
    if (!parse_semver(update.version) || update.version.find('/') != std::string::npos)
        return make_error(fmt::format("\"{}\" is not a version", update.version));

    auto staged = std::make_unique<LinuxStagedUpdate>();
    staged->root = root;
    std::string pattern = (root / ".staging-XXXXXX").string();
    // mkdtemp replaces XXXXXX inside pattern's own buffer, so pattern then holds the real folder
    // name. The folder sits inside root, which keeps the later rename within one file system.
    if (::mkdtemp(pattern.data()) == nullptr)
        return make_error(fmt::format("cannot make a folder in {}: {}", root.string(), os_error_text(errno)));
    staged->staging = pattern;  // mkdtemp makes it 0700

    // Download.
    const fs::path artefact = staged->staging / fmt::format("corvid-{}-linux-x86_64.tar.gz", update.version);
    common::HttpRequest request;
    request.url = update.url;
    request.timeout = config_.download_time_limit;
    request.max_response_bytes = config_.max_download_bytes;
    request.https_only = true;
    request.max_redirects = max_redirects;
    request.ca_file = config_.ca_file;
    request.download_to = artefact;
    request.stall_limit = config_.download_stall_limit;
    auto answer = common::http_send(request);
    if (!answer.replied()) return make_error("Download request failed: " + answer.error);
    if (!answer.success()) return make_error(fmt::format("Download request failed with status: {}", answer.status));

    // Verify before anything is unpacked.
    auto minisig = base64_decode(update.signature);
    if (!minisig) return make_error(signature_failure("the feed's signature is not base64"));
    // Nothing from the download is unpacked until this check passes, and the expected trusted
    // comment names this exact version and platform.
    if (auto verified = verify_file(artefact, *minisig, config_.key, artefact_trusted_comment(update.version));
        !verified)
        return make_error(signature_failure(verified.error()));

    // Unpack and move into place.
    const fs::path unpacked = staged->staging / "unpacked";
    // unpack_artefact expects an empty folder, and 0700 keeps its contents private while
    // unpacking.
    if (::mkdir(unpacked.c_str(), 0700) != 0) return make_error(os_error_text(errno));
    auto folder = unpack_artefact(artefact, unpacked, artefact_top_folder(update.version));
    if (!folder) return make_error("the update cannot be unpacked: " + folder.error());
    std::error_code ec;
    fs::create_directories(root / "versions", ec);
    const fs::path destination = root / "versions" / update.version;
    fs::remove_all(destination, ec);  // a leftover of an earlier attempt
    fs::rename(*folder, destination, ec);
    if (ec) return make_error(fmt::format("cannot move the update into {}: {}", destination.string(), ec.message()));
    // From here on, the destructor deletes versions/<version> unless switch_and_hand_over sets
    // keep_version.
    staged->version = update.version;
    return std::unique_ptr<StagedUpdate>(std::move(staged));
}

Result<void> LinuxUpdater::switch_and_hand_over(StagedUpdate& base) {
    // The cast requires that base came from this updater's stage.
    auto& staged = static_cast<LinuxStagedUpdate&>(base);
    const fs::path root = staged.root;
    std::error_code ec;
    // The old target is read before the switch so it can be spared from pruning and restored on
    // failure.
    const fs::path previous = fs::read_symlink(root / "current", ec);
    if (ec) return make_error(fmt::format("cannot read {}: {}", (root / "current").string(), ec.message()));
    if (auto switched = config_.switch_current(root, staged.version); !switched) return switched;

    // The previous version stays (to go back to), older ones go.
    for (const auto& entry : fs::directory_iterator(root / "versions", ec)) {
        const std::string name = entry.path().filename().string();
        // Only the new version and the one current pointed at before survive. For example, with
        // 1.0, 1.1 and 1.2 present and a switch from 1.1 to 1.2, only 1.0 is removed.
        if (name != staged.version && name != previous.filename().string()) fs::remove_all(entry.path(), ec);
    }
    auto handed =
        config_.hand_over ? config_.hand_over(root / "current" / "corvid") : Result<void>(make_error("no hand-over"));
    if (!handed) {
        // Back to the version that runs.
        (void)config_.switch_current(root, previous.filename().string());
        return make_error("the new version could not be started: " + handed.error());
    }
    // The hand-over ends the process; past it only in tests.
    staged.keep_version = true;
    return {};
}

UpdaterSource linux_updater_source(std::string feed_url, std::string public_key, std::string own_version,
                                   std::function<Result<void>(const fs::path&)> hand_over) {
    // Everything is captured by value; the key is decoded and /proc/self/exe is read only when the
    // source is called, and each call builds a new updater.
    return [=]() -> Result<std::shared_ptr<Updater>> {
        auto key = decode_public_key(public_key);
        if (!key) return make_error("the built-in update key is unusable: " + key.error());
        std::error_code ec;
        LinuxUpdaterConfig config;
        config.feed_url = feed_url;
        config.key = *key;
        config.own_version = own_version;
        // The running binary's file, which can_update_itself later matches against an install
        // root's current version.
        config.executable = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return make_error("cannot find this program's file: " + ec.message());
        config.hand_over = hand_over;
        return std::shared_ptr<Updater>(std::make_shared<LinuxUpdater>(std::move(config)));
    };
}

}  // namespace corvid::updater
