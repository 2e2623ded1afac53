// The Linux updater against a local HTTPS feed with a certificate authority
// and a minisign key pair made by the test: the feed's answers, signatures,
// archives, the switch of R/current and its rollback, and the packaging
// scripts' output.
#include "updater/linux_updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/sysmacros.h>

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "common/install_layout.h"
#include "common/process.h"
#include "common/testing/test_http_server.h"
#include "common/testing/test_support.h"
#include "common/version.h"
#include "lib/update_feed.h"
#include "updater/artefact.h"

namespace corvid::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CannedReply;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Runs the script under `bash -euc`, so the first failing command or unset variable ends it with a
// non-zero code. Failures are recorded with EXPECT rather than ASSERT, so the calling test keeps
// going. Returns the script's standard output, or an empty string when the process could not be
// run or did not finish within 120 seconds.
std::string run_shell(const std::string& script, const fs::path& cwd) {
    auto out = common::run_to_completion({"bash", {"-euc", script}, {}, cwd}, 120s);
    EXPECT_TRUE(out);
    if (!out) return {};
    EXPECT_EQ(out->code, 0) << script << "\n" << out->stderr_bytes;
    return out->stdout_bytes;
}

std::string base64(const std::string& bytes) {
    // EVP_EncodeBlock writes 4 characters per started group of 3 bytes plus a terminating NUL,
    // hence the extra byte. For example, 5 bytes need 4*2+1 = 9 characters of room.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // The returned count excludes the NUL, so resizing drops it. EVP_EncodeBlock adds no line
    // breaks, so the result is one line, as the feed and the signature lines need.
    out.resize(static_cast<size_t>(n));
    return out;
}

// One entry of a test archive.
struct Entry {
    // By default an entry is a regular file with mode 0644 and an empty body. `link` is only
    // written when it is non-empty.
    Entry(std::string p, unsigned t = AE_IFREG, int m = 0644, std::string b = {}, std::string l = {})
        : path(std::move(p)), type(t), perm(m), body(std::move(b)), link(std::move(l)) {}
    std::string path;
    // An AE_IF* file type from libarchive; only AE_IFREG entries get a size and a body.
    unsigned type;
    int perm;
    std::string body;
    std::string link;  // a symbolic link's target
};

// Writes the entries in the given order as a gzip-compressed pax (restricted) tar. If the file
// cannot be opened, the ASSERT returns from this void helper and nothing is written.
void write_tar_gz(const fs::path& out, const std::vector<Entry>& entries) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    ASSERT_EQ(archive_write_open_filename(a, out.c_str()), ARCHIVE_OK);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, e.perm);
        if (!e.link.empty()) archive_entry_set_symlink(entry, e.link.c_str());
        // Character devices get a device number, so the archive holds a genuine device entry for
        // the updater to refuse.
        if (e.type == AE_IFCHR) archive_entry_set_rdev(entry, makedev(1, 3));
        // Non-regular entries are written with size 0, so no data follows their headers.
        archive_entry_set_size(entry, e.type == AE_IFREG ? static_cast<la_int64_t>(e.body.size()) : 0);
        archive_write_header(a, entry);
        if (e.type == AE_IFREG) archive_write_data(a, e.body.data(), e.body.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
}

// A good artefact's entries; `corvid` is the given script.
std::vector<Entry> artefact_entries(const std::string& version, const std::string& corvid_script) {
    // Every entry sits under one top folder named `corvid-<version>/`. The folder entries come
    // before their contents.
    const std::string top = "corvid-" + version + "/";
    // The order is relied on elsewhere: index 2 is `corvid-sidecar`, which the missing-sidecar
    // case erases by position.
    return {{top, AE_IFDIR, 0755},
            {top + "corvid", AE_IFREG, 0755, corvid_script},
            {top + "corvid-sidecar", AE_IFREG, 0755, "#!/bin/sh\nexit 0\n"},
            {top + "share/", AE_IFDIR, 0755},
            {top + "share/applications/dev.corvid.app.desktop", AE_IFREG, 0644, "[Desktop Entry]\n"}};
}

// Collects every path below `dir`, relative to it, and sorts them so comparisons do not depend on
// directory iteration order. With the default options, directory symlinks such as `current` are
// listed but not followed.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(fs::relative(e.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

// The certificate authority, the server's certificate for 127.0.0.1 and
// two throwaway minisign key pairs, made once for the suite.
class UpdateFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        keys_ = new TempDir;
        run_shell(R"(
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem \
  -days 2 -subj /CN=corvid-test-ca 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr \
  -subj /CN=127.0.0.1 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
  -extfile server.ext 2>/dev/null
minisign -G -W -p a.pub -s a.sec >/dev/null
minisign -G -W -p b.pub -s b.sec >/dev/null
)",
                  keys_->path());
    }
    // Deleting the TempDir removes the CA, the certificates and both key pairs after the last
    // test.
    static void TearDownTestSuite() {
        delete keys_;
        keys_ = nullptr;
    }

    static fs::path key_file(const std::string& name) { return keys_->path() / name; }
    // On a parse failure the failure is recorded and an empty PublicKey is returned, so the test
    // goes on with a key that cannot verify anything.
    static PublicKey key(const std::string& which = "a") {
        auto k = parse_public_key(read_file(key_file(which + ".pub")));
        EXPECT_TRUE(k) << (k ? "" : k.error());
        return k ? *k : PublicKey{};
    }
    // minisign's signature of `file` with the trusted comment, the default
    // (prehashed) kind or the legacy one.
    static std::string sign(const fs::path& file, const std::string& trusted, bool legacy = false,
                            const std::string& which = "a") {
        const fs::path sig = file.string() + ".minisig";
        // Removing any earlier signature first means a failed signing cannot silently return the
        // previous call's signature.
        fs::remove(sig);
        // `-l` selects the legacy (non-prehashed) signature kind; otherwise the format string
        // leaves an empty argument. The command runs in the key folder.
        run_shell(fmt::format("minisign -S {} -s '{}' -m '{}' -x '{}' -t '{}' >/dev/null", legacy ? "-l" : "",
                              key_file(which + ".sec").string(), file.string(), sig.string(), trusted),
                  keys_->path());
        return read_file(sig);
    }

    // Serves what `routes` holds at each path over TLS.
    void serve() {
        // The handler runs on the server's side while the test thread may be changing routes, so
        // lookups and route changes share `mutex_`. A request is matched by its exact target, and
        // anything unrouted gets a 404. serve() must run before url(), which reads the server's
        // port.
        server_ = std::make_unique<testing::TestHttpServer>(
            [this](const testing::RecordedRequest& r) {
                std::lock_guard lock(mutex_);
                auto it = routes_.find(r.target);
                // Returns a copy of the canned reply, so a later route() call cannot alter a reply
                // that is already being sent.
                return it == routes_.end() ? testing::reply(404, "not here") : it->second;
            },
            testing::TlsMode{key_file("server.pem").string(), key_file("server.key").string()});
    }
    std::string url(const std::string& path) const {
        return fmt::format("https://127.0.0.1:{}{}", server_->port(), path);
    }
    void route(const std::string& path, CannedReply reply) {
        std::lock_guard lock(mutex_);
        // Replaces any earlier reply at the same path, which lets one test re-arrange the server
        // between steps.
        routes_[path] = std::move(reply);
    }
    std::string feed(const std::string& version, const std::string& artefact_path, const std::string& minisig,
                     std::optional<std::string> notes = std::nullopt) {
        // The signature field holds the whole `.minisig` text, base64-encoded onto one line. The
        // only platform offered is `linux-x86_64`.
        nlohmann::json f = {
            {"version", version},
            {"pub_date", "2026-12-01T00:00:00Z"},
            {"platforms", {{"linux-x86_64", {{"url", url(artefact_path)}, {"signature", base64(minisig)}}}}}};
        // `notes` is left out entirely when not given, so tests can check that an absent field
        // reads as no notes.
        if (notes) f["notes"] = *notes;
        return f.dump();
    }

    // An install root with 0.2.0 and 0.3.0, R/current at 0.3.0.
    fs::path make_root() {
        // Can only be called once per test: create_directory_symlink throws if `current` already
        // exists.
        const fs::path root = dir_ / "R";
        for (const char* v : {"0.2.0", "0.3.0"}) {
            fs::create_directories(root / "versions" / v);
            write_file(root / "versions" / v / "corvid", "#!/bin/sh\n");
            write_file(root / "versions" / v / "corvid-sidecar", "#!/bin/sh\n");
        }
        // The symlink's target is relative (`versions/0.3.0`), and tests compare read_symlink
        // against that exact relative form.
        fs::create_directory_symlink("versions/0.3.0", root / "current");
        return root;
    }

    LinuxUpdaterConfig config(const fs::path& executable) {
        // `own_version` matches the version `current` points at in make_root(). `ca_file` makes
        // TLS trust the test's authority. `executable` is the path the updater judges itself by
        // when deciding whether it may update.
        LinuxUpdaterConfig c;
        c.feed_url = url("/latest.json");
        c.key = key();
        c.own_version = "0.3.0";
        c.executable = executable;
        c.ca_file = key_file("ca.pem");
        return c;
    }

    // An archive of version 0.4.0 from `entries`, signed, served with its feed.
    fs::path offer(const std::vector<Entry>& entries, const std::string& version = "0.4.0",
                   const std::string& signer = "a") {
        // Every offer is served at the same two paths, `/corvid.tar.gz` and `/latest.json`,
        // replacing whatever an earlier offer put there. The local archive path is returned so
        // callers can tamper with or re-sign it.
        const fs::path file = dir_ / fmt::format("corvid-{}-linux-x86_64.tar.gz", version);
        write_tar_gz(file, entries);
        // The trusted comment comes from artefact_trusted_comment(version), so the signature binds
        // the archive to that version.
        const std::string sig = sign(file, artefact_trusted_comment(version), false, signer);
        route("/corvid.tar.gz", testing::reply(200, read_file(file)));
        route("/latest.json", testing::reply(200, feed(version, "/corvid.tar.gz", sig)));
        return file;
    }

    // A fresh folder per test that holds the install root and the archives. `keys_` instead is
    // shared by the whole suite.
    TempDir dir_;
    std::unique_ptr<testing::TestHttpServer> server_;
    // Guards `routes_`, which both the server's handler and the test thread touch.
    std::mutex mutex_;
    std::map<std::string, CannedReply> routes_;
    static TempDir* keys_;
};

TempDir* UpdateFixture::keys_ = nullptr;

// read_feed returns a CheckOutcome. The cases use index 0 for an offered UpdateInfo, 2 for an
// UpdaterError, and 1 for a feed that offers nothing newer than 0.3.0.
TEST(ReadFeed, OffersOnlyANewerVersionWithItsLinuxBuild) {
    auto with = [](const std::string& version) {
        return nlohmann::json{{"version", version},
                              {"platforms", {{"linux-x86_64", {{"url", "https://x/a.tar.gz"}, {"signature", "c2ln"}}}}}}
            .dump();
    };
    struct Case {
        std::string body;
        int kind;  // index in CheckOutcome
        std::string text;
    };
    const std::vector<Case> cases = {
        {with("0.3.0"), 1, ""},
        {with("0.2.9"), 1, ""},
        {with("0.4.0-rc.1"), 0, ""},
        {with("0.4.0"), 0, ""},
        {with("x.y"), 2, "\"x.y\" is not a semantic version"},
        {R"({"version":"0.4.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})", 2,
         "no linux-x86_64 build"},
        {R"({"version":"0.4.0","platforms":{"linux-x86_64":{"url":"u"}}})", 2, "lacks a url or a signature"},
        {R"({"platforms":{}})", 2, "names no version"},
        {"<html>", 2, "not a JSON object"},
    };
    for (const auto& c : cases) {
        auto outcome = read_feed(c.body, "0.3.0");
        // ASSERT stops at the first case of the wrong kind; `c.body` names it in the failure.
        ASSERT_EQ(outcome.index(), static_cast<size_t>(c.kind)) << c.body;
        // Only error cases check text, by substring, so each expected fragment can be a short part
        // of the full message.
        if (auto* error = std::get_if<UpdaterError>(&outcome)) {
            EXPECT_NE(error->text.find(c.text), std::string::npos) << error->text;
        }
    }
    auto update = std::get<UpdateInfo>(read_feed(with("0.4.0"), "0.3.0"));
    EXPECT_EQ(update.url, "https://x/a.tar.gz");
    EXPECT_EQ(update.signature, "c2ln");
    // The `with` feed has no `notes` field, so notes must read as empty.
    EXPECT_FALSE(update.notes);
    auto noted = nlohmann::json::parse(with("0.4.0"));
    noted["notes"] = "Faster.";
    EXPECT_EQ(std::get<UpdateInfo>(read_feed(noted.dump(), "0.3.0")).notes, "Faster.");
}

TEST(BuiltInKey, IsAMinisignEd25519PublicKey) {
    // The length of the stored text is fixed, so any edit to the embedded key shows up here first.
    EXPECT_EQ(lib::update_pubkey.size(), 152u);
    auto text = base64_decode(lib::update_pubkey);
    ASSERT_TRUE(text);
    // The decoded text must be a minisign public key file: an untrusted comment line, then the key
    // line, each ending in a newline (two newlines in all).
    EXPECT_EQ(text->rfind("untrusted comment: ", 0), 0u);
    EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 2);
    EXPECT_EQ(text->back(), '\n');
    auto key = decode_public_key(lib::update_pubkey);
    ASSERT_TRUE(key) << key.error();
    // The comment's id is the key id read as a little-endian number.
    const std::string comment = text->substr(0, text->find('\n'));
    std::string id;
    // Walks the 8 key id bytes from last to first as uppercase hex. For example, bytes 01 02 03 04
    // 05 06 07 08 give `0807060504030201`, which must be the comment's last 16 characters.
    for (int i = 7; i >= 0; --i) id += fmt::format("{:02X}", key->key_id[static_cast<size_t>(i)]);
    EXPECT_EQ(comment.substr(comment.size() - 16), id);
}

TEST_F(UpdateFixture, PublicKeyFilesAreReadAsMinisignWritesThem) {
    const std::string pub = read_file(key_file("a.pub"));
    ASSERT_TRUE(parse_public_key(pub));
    // decode_public_key takes the base64 of the whole file, the form in which the built-in key is
    // stored.
    EXPECT_TRUE(decode_public_key(base64(pub)));
    // A comment naming another id, or a line that is not a key.
    std::string other_id = pub;
    // Changes the last hex digit of the comment's id, toggling between '0' and '1' so the
    // character always differs. The comment then names an id the key line does not carry.
    other_id[other_id.find('\n') - 1] = other_id[other_id.find('\n') - 1] == '0' ? '1' : '0';
    EXPECT_FALSE(parse_public_key(other_id));
    // A valid comment followed by a key line far too short to hold a key, and then a lone key line
    // with no comment at all.
    EXPECT_FALSE(parse_public_key(pub.substr(0, pub.find('\n') + 1) + "RWQ=\n"));
    EXPECT_FALSE(parse_public_key("RWQ\n"));
}

TEST_F(UpdateFixture, SignaturesVerifyAndEveryAlterationIsRefused) {
    const fs::path file = dir_ / "artefact.tar.gz";
    // The same file and trusted comment are signed both ways below.
    write_file(file, std::string(200000, 'x') + "end");
    const std::string trusted = "corvid 0.4.0 linux-x86_64";
    // Every check runs once for each minisign signature kind.
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        const std::string sig = sign(file, trusted, legacy);
        EXPECT_TRUE(verify_file(file, sig, key(), trusted));

        // The signature's lines; line 1 and 3 are base64.
        std::vector<std::string> lines;
        // Assumes each line, including the last, ends in a newline. The four lines are the
        // untrusted comment, the signature, the trusted comment and the global signature.
        for (size_t start = 0; start < sig.size();) {
            size_t nl = sig.find('\n', start);
            lines.push_back(sig.substr(start, nl - start));
            start = nl + 1;
        }
        ASSERT_EQ(lines.size(), 4u);
        // Rebuilds the signature text with only line `i` replaced, in the same four-line layout.
        auto with_line = [&](size_t i, const std::string& line) {
            auto copy = lines;
            copy[i] = line;
            return copy[0] + "\n" + copy[1] + "\n" + copy[2] + "\n" + copy[3] + "\n";
        };
        // Decodes line `i`, toggles the lowest bit of one byte and re-encodes it, so only that
        // byte differs.
        auto flipped = [&](size_t i, size_t at) {
            std::string bytes = *base64_decode(lines[i]);
            bytes[at] = static_cast<char>(bytes[at] ^ 1);
            return with_line(i, base64(bytes));
        };
        struct Case {
            std::string name, signature, expect;
        };
        const std::vector<Case> cases = {
            // The global signature covers the signature too.
            {"signature byte", flipped(1, 40), "does not match"},
            {"key id", flipped(1, 3), "another key"},
            {"trusted comment", with_line(2, "trusted comment: corvid 0.4.1 linux-x86_64"), "trusted comment's"},
            {"global signature", flipped(3, 10), "trusted comment's"},
            {"not minisign", "untrusted comment: x\n", "format"},
        };
        for (const auto& c : cases) {
            auto refused = verify_file(file, c.signature, key(), trusted);
            ASSERT_FALSE(refused) << c.name;
            EXPECT_NE(refused.error().find(c.expect), std::string::npos) << c.name << ": " << refused.error();
        }
        // Another key (with another id), and the other key's id claimed.
        EXPECT_FALSE(verify_file(file, sig, key("b"), trusted));
        // The impostor claims a's id but carries b's key bytes, so the id check passes and the
        // ed25519 check must fail.
        PublicKey impostor = key("b");
        impostor.key_id = key().key_id;
        EXPECT_FALSE(verify_file(file, sig, impostor, trusted));
        // One flipped byte in the file.
        std::string bytes = read_file(file);
        // The file is all 'x' up to the tail, so one changed byte in the middle leaves the size
        // the same.
        bytes[1234] = 'y';
        write_file(dir_ / "tampered", bytes);
        EXPECT_FALSE(verify_file(dir_ / "tampered", sig, key(), trusted));
    }
    // A genuine signature of an older version cannot pass for a newer one.
    const std::string older = sign(file, "corvid 0.3.9 linux-x86_64");
    auto refused = verify_file(file, older, key(), trusted);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("\"corvid 0.3.9 linux-x86_64\""), std::string::npos) << refused.error();
}

TEST_F(UpdateFixture, TheFeedIsReadOverHttpsOnly) {
    serve();
    const fs::path root = make_root();
    LinuxUpdater updater(config(root / "versions/0.3.0/corvid"));
    // check() only reads the feed, so the signature just has to be well formed; it signs an
    // arbitrary file.
    const std::string sig = sign(key_file("a.pub"), artefact_trusted_comment("0.4.0"));
    struct Case {
        std::string version;
        int kind;
    };
    // The read_feed table again, this time fetched over TLS from the test server, with the notes
    // passed through.
    for (const auto& c : std::vector<Case>{{"0.3.0", 1}, {"0.2.9", 1}, {"0.4.0-rc.1", 0}, {"0.4.0", 0}, {"x.y", 2}}) {
        route("/latest.json", testing::reply(200, feed(c.version, "/a", sig, "Notes")));
        auto outcome = updater.check(15s);
        EXPECT_EQ(outcome.index(), static_cast<size_t>(c.kind)) << c.version;
        if (auto* update = std::get_if<UpdateInfo>(&outcome)) {
            EXPECT_EQ(update->version, c.version);
            EXPECT_EQ(update->notes, "Notes");
        }
    }

    // A redirect to https is followed, one to http is not.
    route("/latest.json", testing::reply(200, feed("0.4.0", "/a", sig)));
    // The redirect points at the same server over https, so it must be followed to a real offer.
    CannedReply moved = testing::reply(302);
    moved.headers = {{"Location", url("/latest.json")}};
    route("/moved", moved);
    auto redirected_config = config(root / "versions/0.3.0/corvid");
    redirected_config.feed_url = url("/moved");
    auto followed = LinuxUpdater(redirected_config).check(15s);
    EXPECT_TRUE(std::holds_alternative<UpdateInfo>(followed))
        << (std::holds_alternative<UpdaterError>(followed) ? std::get<UpdaterError>(followed).text : "");
    // The same path over plain http: following it would leave TLS, so the check must end in an
    // error.
    CannedReply to_http = testing::reply(302);
    to_http.headers = {{"Location", fmt::format("http://127.0.0.1:{}/latest.json", server_->port())}};
    route("/to-http", to_http);
    redirected_config.feed_url = url("/to-http");
    EXPECT_TRUE(std::holds_alternative<UpdaterError>(LinuxUpdater(redirected_config).check(15s)));

    // An http feed is never asked.
    testing::TestHttpServer plain([](const testing::RecordedRequest&) { return testing::reply(200, "{}"); });
    auto http_config = config(root / "versions/0.3.0/corvid");
    http_config.feed_url = fmt::format("http://127.0.0.1:{}/latest.json", plain.port());
    EXPECT_TRUE(std::holds_alternative<UpdaterError>(LinuxUpdater(http_config).check(15s)));
    EXPECT_TRUE(plain.requests().empty());

    // Without the test's authority (the system's store, as released) the
    // certificate is not trusted.
    auto untrusted = config(root / "versions/0.3.0/corvid");
    // Without `ca_file`, the client falls back to the system's trust store, which does not contain
    // the test's authority.
    untrusted.ca_file.reset();
    EXPECT_TRUE(std::holds_alternative<UpdaterError>(LinuxUpdater(untrusted).check(15s)));
    // Nor under a name that is not its certificate's.
    auto renamed = config(root / "versions/0.3.0/corvid");
    renamed.feed_url = fmt::format("https://localhost:{}/latest.json", server_->port());
    auto misnamed = LinuxUpdater(renamed).check(15s);
    ASSERT_TRUE(std::holds_alternative<UpdaterError>(misnamed));
    EXPECT_NE(std::get<UpdaterError>(misnamed).text.find("certificate verify failed"), std::string::npos)
        << std::get<UpdaterError>(misnamed).text;

    // A non-2xx answer becomes an error that carries the status code.
    route("/latest.json", testing::reply(503));
    auto status = updater.check(15s);
    ASSERT_TRUE(std::holds_alternative<UpdaterError>(status));
    EXPECT_NE(std::get<UpdaterError>(status).text.find("503"), std::string::npos);
}

TEST_F(UpdateFixture, AFeedThatDoesNotAnswerInTimeIsATimeOut) {
    serve();
    CannedReply slow = testing::reply(200, "{}");
    // The reply starts only after 4 seconds, well past the 1-second limits below.
    slow.delay = 4s;
    route("/latest.json", slow);
    const fs::path root = make_root();
    auto updater = std::make_shared<LinuxUpdater>(config(root / "versions/0.3.0/corvid"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(std::holds_alternative<TimedOut>(updater->check(1s)));
    // Finishing under 3.5 seconds proves the check gave up at its own limit rather than waiting
    // for the reply.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);

    bool stopped = false;
    InstallHooks hooks;
    hooks.stop_for_install = [&] { stopped = true; };
    hooks.limit = 1s;
    // The factory returns the same shared updater. With `hooks.limit` at 1 second, its check times
    // out the same way, and the install reports that.
    auto installed =
        download_and_install_update([updater] { return Result<std::shared_ptr<Updater>>(updater); }, hooks);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "update check timed out after 1s");
    // The timeout happens before anything is installed, so the running program is never stopped.
    EXPECT_FALSE(stopped);
}

TEST_F(UpdateFixture, ADownloadThatStallsFailsAtItsStallLimit) {
    serve();
    const fs::path root = make_root();
    const fs::path file = offer(artefact_entries("0.4.0", "#!/bin/sh\n"));
    CannedReply slow = testing::reply(200, read_file(file));
    // The archive's reply is held back 5 seconds while the stall limit is 1 second.
    slow.delay = 5s;
    route("/corvid.tar.gz", slow);
    auto cfg = config(root / "versions/0.3.0/corvid");
    cfg.download_stall_limit = 1s;
    LinuxUpdater updater(cfg);
    auto offered = updater.check(15s);
    ASSERT_TRUE(std::holds_alternative<UpdateInfo>(offered));
    const auto start = std::chrono::steady_clock::now();
    auto staged = updater.stage(std::get<UpdateInfo>(offered));
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().rfind("Download request failed: ", 0), 0u) << staged.error();
    // Finishing under 4 seconds shows the stall limit ended the download before the reply arrived.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_FALSE(fs::exists(root / "versions/0.4.0"));
    // Staging happens in `.staging-*` folders inside the root; none may be left after a failure.
    for (const auto& e : fs::directory_iterator(root))
        EXPECT_NE(e.path().filename().string().rfind(".staging-", 0), 0u) << e.path();
}

// download_and_install_update over the real updater, with the stop and the
// resume recorded and the hand-over starting the new program for real.
struct InstallRun {
    // Hook calls in the order they happened, so tests can compare the whole sequence at once.
    std::vector<std::string> log;
    std::vector<fs::path> handed_to;
    std::optional<std::string> hand_over_error;
    std::optional<int> exit_code;

    // The sleep hook records the requested delay instead of waiting, so tests run fast and can
    // assert its value.
    InstallHooks hooks() {
        InstallHooks h;
        h.stop_for_install = [this] { log.push_back("stop"); };
        h.resume_after_failed_install = [this] { log.push_back("resume"); };
        h.sleep = [this](std::chrono::milliseconds d) { log.push_back(fmt::format("sleep {}", d.count())); };
        return h;
    }
    // Records each program handed to. If `hand_over_error` is set, that error is returned without
    // starting anything. Otherwise the program really starts, in its own session. The second
    // argument contains a space, to check that it arrives as a single argument.
    std::function<Result<void>(const fs::path&)> hand_over() {
        return [this](const fs::path& program) -> Result<void> {
            handed_to.push_back(program);
            if (hand_over_error) return make_error(*hand_over_error);
            if (auto started = common::spawn_in_new_session(program, {"--from-update", "two words"}); !started)
                return started;
            log.push_back("released");
            // Set where a real hand-over would end this process, so tests can see that point was
            // reached.
            exit_code = 0;  // the process would end here
            return {};
        };
    }
    // Takes the config by value, so each run's hand_over captures this InstallRun without touching
    // the caller's config.
    Result<void> install(LinuxUpdaterConfig config) {
        config.hand_over = hand_over();
        auto updater = std::make_shared<LinuxUpdater>(std::move(config));
        return download_and_install_update([updater] { return Result<std::shared_ptr<Updater>>(updater); }, hooks());
    }
};

// Polls every 50 ms, 200 times (about 10 seconds), then checks once more. It is used for effects
// of the spawned process, which runs on its own.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 200; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

TEST_F(UpdateFixture, AnUpdateIsInstalledSwitchedToAndStarted) {
    serve();
    const fs::path root = make_root();
    const fs::path record = dir_ / "started-with";
    // The new `corvid` writes `$0` and its arguments to a temporary file, then renames it into
    // place, so the record never appears half written.
    offer(
        artefact_entries("0.4.0", fmt::format("#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '{}.tmp'\nmv '{}.tmp' '{}'\n",
                                              record.string(), record.string(), record.string())));
    InstallRun run;
    auto installed = run.install(config(root / "versions/0.3.0/corvid"));
    ASSERT_TRUE(installed) << installed.error();
    // No `resume` in the log: a successful install stops the program once and never resumes it.
    EXPECT_EQ(run.log, (std::vector<std::string>{"stop", "sleep 750", "released"}));
    EXPECT_EQ(run.exit_code, 0);
    // The program is handed over through `current`, not through `versions/0.4.0`, so the started
    // process sees the stable path as its `$0`.
    ASSERT_EQ(run.handed_to, std::vector<fs::path>{root / "current/corvid"});
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions/0.4.0"));
    // The spawned program runs asynchronously, so the test waits for its record to appear.
    ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
    EXPECT_EQ(read_file(record), (root / "current/corvid").string() + "\n--from-update\ntwo words\n");
    // The previous version stays, the older one and the staging folder go.
    EXPECT_TRUE(fs::exists(root / "versions/0.3.0/corvid"));
    // After the switch, only the version just replaced is kept as the previous one; the older
    // 0.2.0 is removed.
    EXPECT_FALSE(fs::exists(root / "versions/0.2.0"));
    EXPECT_EQ(listing(root / "versions"),
              (std::vector<std::string>{"0.3.0", "0.3.0/corvid", "0.3.0/corvid-sidecar", "0.4.0", "0.4.0/corvid",
                                        "0.4.0/corvid-sidecar", "0.4.0/share", "0.4.0/share/applications",
                                        "0.4.0/share/applications/dev.corvid.app.desktop"}));
    // The permission bits written into the archive survive unpacking.
    EXPECT_EQ(fs::status(root / "versions/0.4.0/corvid").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    EXPECT_EQ(
        fs::status(root / "versions/0.4.0/share/applications/dev.corvid.app.desktop").permissions() & fs::perms::all,
        static_cast<fs::perms>(0644));
    for (const auto& e : fs::directory_iterator(root))
        EXPECT_NE(e.path().filename().string().rfind(".staging-", 0), 0u) << e.path();
}

TEST_F(UpdateFixture, AFailedSwitchOrHandOverPutsCurrentBackAndResumes) {
    serve();
    const fs::path root = make_root();
    offer(artefact_entries("0.4.0", "#!/bin/sh\n"));

    InstallRun failed_switch;
    auto cfg = config(root / "versions/0.3.0/corvid");
    // Replaces the real symlink switch with one that always fails, to exercise the rollback before
    // any hand-over.
    cfg.switch_current = [](const fs::path&, const std::string&) -> Result<void> { return make_error("disk full"); };
    auto answer = failed_switch.install(cfg);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "disk full");
    // After the stop and the pause, the failure leads to a resume, and the program is never handed
    // over.
    EXPECT_EQ(failed_switch.log, (std::vector<std::string>{"stop", "sleep 750", "resume"}));
    EXPECT_TRUE(failed_switch.handed_to.empty());
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions/0.3.0"));
    // The unpacked 0.4.0 is removed again, so this root can take the next install below.
    EXPECT_FALSE(fs::exists(root / "versions/0.4.0"));

    InstallRun failed_start;
    failed_start.hand_over_error = "Exec format error";
    // This time the real switch runs, and the hand-over fails afterwards.
    answer = failed_start.install(config(root / "versions/0.3.0/corvid"));
    ASSERT_FALSE(answer);
    // The hand-over's own message is kept after a prefix.
    EXPECT_EQ(answer.error(), "the new version could not be started: Exec format error");
    EXPECT_EQ(failed_start.log, (std::vector<std::string>{"stop", "sleep 750", "resume"}));
    // `current` is pointed back at 0.3.0, and the version it was pointed at is removed.
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions/0.3.0"));
    EXPECT_FALSE(fs::exists(root / "versions/0.4.0"));
    EXPECT_TRUE(fs::exists(root / "versions/0.3.0/corvid"));
}

TEST_F(UpdateFixture, NothingIsStoppedBeforeTheUpdateIsKnownGood) {
    serve();
    const fs::path root = make_root();
    // Every failing case must leave the root exactly as it was, including hidden staging folders
    // and the `current` link.
    const auto before = listing(root);
    const auto good = artefact_entries("0.4.0", "#!/bin/sh\n");
    auto without_sidecar = good;
    // Index 2 of artefact_entries is `corvid-sidecar`.
    without_sidecar.erase(without_sidecar.begin() + 2);
    // A good artefact plus one extra entry, for the path and type checks below.
    auto with = [&](Entry extra) {
        auto e = good;
        e.push_back(std::move(extra));
        return e;
    };
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string expect;
    };
    const std::vector<Case> cases = {
        {"download answered 404",
         [&] {
             // A fresh signed offer, whose archive path then answers 404.
             offer(good);
             route("/corvid.tar.gz", testing::reply(404));
         },
         "Download request failed with status: 404"},
        {"another key's signature", [&] { offer(good, "0.4.0", "b"); }, "update signature check failed: "},
        {"tampered archive",
         [&] {
             offer(good);
             std::string bytes = read_file(dir_ / "corvid-0.4.0-linux-x86_64.tar.gz");
             // Toggles one bit of a byte in the middle of the served archive while the feed keeps
             // the original signature.
             bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
             route("/corvid.tar.gz", testing::reply(200, bytes));
         },
         "update signature check failed: the signature does not match the file"},
        {"an older version's signed artefact",
         [&] {
             offer(good, "0.4.0");
             const fs::path file = dir_ / "corvid-0.4.0-linux-x86_64.tar.gz";
             // The feed offers 0.4.1, but the archive is signed with the trusted comment for
             // 0.4.0, so a genuine older signature cannot be replayed for a newer version.
             route("/latest.json",
                   testing::reply(200, feed("0.4.1", "/corvid.tar.gz", sign(file, artefact_trusted_comment("0.4.0")))));
         },
         "update signature check failed: the trusted comment"},
        {"absolute path",
         [&] {
             offer(with({"/tmp/corvid-escape", AE_IFREG, 0644, "x"}));
         },
         "not a relative path"},
        {"dot dot",
         [&] {
             offer(with({"corvid-0.4.0/../escape", AE_IFREG, 0644, "x"}));
         },
         "leaves the archive"},
        {"symbolic link",
         [&] {
             offer(with({"corvid-0.4.0/link", AE_IFLNK, 0777, "", "/etc/passwd"}));
         },
         "neither a file nor a folder"},
        {"device",
         [&] {
             offer(with({"corvid-0.4.0/null", AE_IFCHR, 0666}));
         },
         "neither a file nor a folder"},
        {"two top folders",
         [&] {
             // A second top folder for another version, so part of the archive lies outside the
             // expected `corvid-0.4.0/`.
             offer(with({"corvid-0.4.1/", AE_IFDIR, 0755}));
         },
         "outside the folder"},
        {"no corvid-sidecar", [&] { offer(without_sidecar); }, "no executable corvid-0.4.0/corvid-sidecar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each arrange() replaces both routes through offer(), so the cases do not affect one
        // another.
        c.arrange();
        InstallRun run;
        auto answer = run.install(config(root / "versions/0.3.0/corvid"));
        ASSERT_FALSE(answer);
        EXPECT_NE(answer.error().find(c.expect), std::string::npos) << answer.error();
        // An empty log means the stop hook never ran: every refusal happens before the running
        // program is touched.
        EXPECT_TRUE(run.log.empty());
        EXPECT_EQ(listing(root), before);
        // Checks that the absolute-path entry was not written to its real location outside the
        // root.
        EXPECT_FALSE(fs::exists("/tmp/corvid-escape"));
    }

    // No update: nothing stopped either.
    route("/latest.json", testing::reply(200, feed("0.3.0", "/corvid.tar.gz", "x")));
    InstallRun none;
    auto answer = none.install(config(root / "versions/0.3.0/corvid"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "No update available");
    EXPECT_TRUE(none.log.empty());
}

TEST_F(UpdateFixture, OnlyAnInstallRootsCurrentVersionUpdatesItself) {
    serve();
    const fs::path root = make_root();
    offer(artefact_entries("0.4.0", "#!/bin/sh\n"));
    fs::create_directories(dir_ / "build/bin");
    write_file(dir_ / "build/bin/corvid", "");
    // A program outside any install root, and one inside the root but not the version `current`
    // points at.
    const std::vector<fs::path> others = {dir_ / "build/bin/corvid", root / "versions/0.2.0/corvid"};
    for (const auto& exe : others) {
        SCOPED_TRACE(exe.string());
        InstallRun run;
        auto answer = run.install(config(exe));
        ASSERT_FALSE(answer);
        // Both are refused before anything is stopped. The message tells the user to update by the
        // same route they installed with.
        EXPECT_EQ(answer.error().rfind("this installation cannot update itself (", 0), 0u) << answer.error();
        EXPECT_NE(answer.error().find("); update it the way it was installed"), std::string::npos);
        EXPECT_TRUE(run.log.empty());
        // The watcher still hears of the update.
        EXPECT_TRUE(std::holds_alternative<UpdateInfo>(LinuxUpdater(config(exe)).check(15s)));
    }
    // Only the feed was asked: nothing was downloaded.
    for (const auto& r : server_->requests()) EXPECT_EQ(r.target, "/latest.json");
}

TEST_F(UpdateFixture, MakeUpdateBuildsWhatTheUpdaterAccepts) {
    serve();
    const fs::path out = dir_ / "out";
    // Runs the packaging script against the built programs and key a's secret. `url("")` gives the
    // server's base URL with no path, and the artefact's file name is appended to it.
    run_shell(fmt::format("'{}/make-update' --secret-key '{}' --url-base '{}' --out '{}' --bin-dir '{}' "
                          "--version 0.4.0 --notes 'Faster start.'",
                          CORVID_PACKAGING_DIR, key_file("a.sec").string(), url(""), out.string(), CORVID_BIN_DIR),
              dir_.path());
    const fs::path artefact = out / "corvid-0.4.0-linux-x86_64.tar.gz";
    ASSERT_TRUE(fs::exists(artefact));
    auto offered = read_feed(read_file(out / "latest.json"), "0.3.0");
    ASSERT_TRUE(std::holds_alternative<UpdateInfo>(offered));
    const auto& update = std::get<UpdateInfo>(offered);
    EXPECT_EQ(update.notes, "Faster start.");
    EXPECT_EQ(update.url, url("/corvid-0.4.0-linux-x86_64.tar.gz"));
    auto minisig = base64_decode(update.signature);
    ASSERT_TRUE(minisig);
    EXPECT_TRUE(verify_file(artefact, *minisig, key(), "corvid 0.4.0 linux-x86_64"));
    // The signature is bound to 0.4.0: the same file and signature with a 0.4.1 comment must fail.
    EXPECT_FALSE(verify_file(artefact, *minisig, key(), "corvid 0.4.1 linux-x86_64"));
    // Nothing of the secret key is in what it wrote.
    const std::string secret = read_file(key_file("a.sec"));
    // Takes the first 40 characters of the secret key file's second line and checks that no file
    // the script wrote contains them.
    const std::string secret_line = secret.substr(secret.find('\n') + 1, 40);
    for (const auto& e : fs::directory_iterator(out))
        EXPECT_EQ(read_file(e.path()).find(secret_line), std::string::npos) << e.path();

    // Served, it stages: the real programs unpacked as 0.4.0.
    route("/latest.json", testing::reply(200, read_file(out / "latest.json")));
    route("/corvid-0.4.0-linux-x86_64.tar.gz", testing::reply(200, read_file(artefact)));
    const fs::path root = make_root();
    LinuxUpdater updater(config(root / "versions/0.3.0/corvid"));
    // Stages the feed's UpdateInfo directly, without the check step, from the server the routes
    // now point at.
    auto staged = updater.stage(update);
    ASSERT_TRUE(staged) << staged.error();
    // The sidecar unpacked as 0.4.0 is byte for byte the built program.
    EXPECT_EQ(read_file(root / "versions/0.4.0/corvid-sidecar"),
              read_file(fs::path(CORVID_BIN_DIR) / "corvid-sidecar"));
    EXPECT_TRUE(fs::exists(root / "versions/0.4.0/share/applications/dev.corvid.app.desktop"));
    EXPECT_TRUE(fs::exists(root / "versions/0.4.0/share/icons/hicolor/128x128/apps/dev.corvid.app.png"));
    // Resetting what stage() returned removes the staged version again, as the next check shows.
    staged->reset();
    EXPECT_FALSE(fs::exists(root / "versions/0.4.0"));
}

TEST(InstallUser, LaysOutTheRootAndItsStablePaths) {
    TempDir home;
    // Runs install-user with the built programs folder and HOME set to a temporary folder, so the
    // layout lands under it.
    common::Command install{
        fmt::format("{}/install-user", CORVID_PACKAGING_DIR), {CORVID_BIN_DIR}, {{"HOME", home.path().string()}}, {}};
    // Drops inherited variables with this prefix, so the caller's environment cannot move the
    // install root elsewhere.
    install.drop_env_prefixes = {"CORVID_INSTALL_ROOT"};
    auto out = common::run_to_completion(install, 60s);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->code, 0) << out->stderr_bytes;
    const fs::path root = home / ".local/lib/corvid";
    const std::string version(program_version);
    // `current` points at the folder of the version being installed, and `~/.local/bin/corvid`
    // goes through `current`, so updates need not touch the bin link.
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions") / version);
    EXPECT_EQ(fs::read_symlink(home / ".local/bin/corvid"), root / "current/corvid");

    // The installed sidecar names the path that survives updates.
    auto asked =
        common::run_to_completion({(home / ".local/bin/corvid-sidecar").string(), {"get-sidecar-path"}, {}, {}}, 30s);
    ASSERT_TRUE(asked);
    EXPECT_EQ(nlohmann::json::parse(asked->stdout_bytes)["path"], (root / "current/corvid-sidecar").string());
    // So do the start-with-OS entry (written from the same answer) and the desktop file.
    EXPECT_EQ(common::stable_path_of(fs::canonical(home / ".local/bin/corvid")), root / "current/corvid");
    // The desktop file's Exec line quotes the path through `current`.
    EXPECT_NE(read_file(home / ".local/share/applications/dev.corvid.app.desktop")
                  .find(fmt::format("Exec=\"{}\"\n", (root / "current/corvid").string())),
              std::string::npos);
    // A program outside the root keeps its own path.
    EXPECT_EQ(common::stable_path_of(fs::path(CORVID_BIN_DIR) / "corvid"), fs::path(CORVID_BIN_DIR) / "corvid");

    // Installing again (a rebuilt version) replaces the folder and keeps the links.
    out = common::run_to_completion(install, 60s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->code, 0) << out->stderr_bytes;
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions") / version);
}

}  // namespace
}  // namespace corvid::updater
