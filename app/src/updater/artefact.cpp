/*
 * Unpacks a gzip-compressed tar update archive into an empty folder and refuses anything that is
 * not a plain file or folder under one expected top folder. unpack_artefact reads the headers in
 * order and checks each path with path_parts. It creates parent folders on demand and records them
 * in a set, so no entry can land beneath a file or a path that already existed. write_entry
 * streams each file's data blocks into a newly created file. After the last entry, the two
 * required executables must exist as regular files with the owner execute bit set.
 */
#include "updater/artefact.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "common/atomic_write.h"
#include "common/paths.h"

namespace corvid::updater {
namespace fs = std::filesystem;
using common::os_error_text;
using common::write_all;

std::string artefact_trusted_comment(const std::string& version) {
    return fmt::format("corvid {} linux-x86_64", version);
}

std::string artefact_top_folder(const std::string& version) { return "corvid-" + version; }

namespace {

// Deleter for the unique_ptr that holds the libarchive reader, so the reader is freed on every
// return path.
struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};

// Closes the descriptor when the writer leaves scope, including on every early error return; a
// negative fd from a failed open is skipped.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// The entry's path split at '/', with a trailing '/' of a folder dropped;
// an error for absolute paths, empty parts, "." and "..".
Result<std::vector<std::string>> path_parts(std::string_view name) {
    if (name.empty() || name.front() == '/') return make_error(fmt::format("\"{}\" is not a relative path", name));
    // For example, "top/bin/" loses its trailing slash and gives the parts top and bin, "top//x"
    // fails on the empty middle part, and "/etc" fails on the leading slash.
    if (name.back() == '/') name.remove_suffix(1);
    std::vector<std::string> parts;
    // Each pass takes the text before the next slash; the last part has no slash, so find returns
    // npos and substr takes the rest.
    while (true) {
        size_t slash = name.find('/');
        std::string_view part = name.substr(0, slash);
        if (part.empty() || part == "." || part == "..")
            return make_error(fmt::format("\"{}\" leaves the archive's folder", name));
        parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        name.remove_prefix(slash + 1);
    }
    return parts;
}

Result<void> write_entry(archive* a, const fs::path& path, bool executable) {
    // O_EXCL with O_NOFOLLOW fails if anything, a symlink included, already sits at the path, so a
    // duplicate entry cannot overwrite or write through an earlier one. The file stays 0600 until
    // its data is complete.
    FdCloser out{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (out.fd < 0) return make_error(fmt::format("cannot create {}: {}", path.string(), os_error_text(errno)));
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    la_int64_t written = 0;
    for (;;) {
        int rc = archive_read_data_block(a, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK) return make_error(fmt::format("the archive is damaged: {}", archive_error_string(a)));
        if (offset != written) {
            // A sparse file: the hole is zeros.
            if (::lseek(out.fd, offset, SEEK_SET) < 0) return make_error(os_error_text(errno));
        }
        if (auto done = write_all(out.fd, std::string_view(static_cast<const char*>(block), size)); !done)
            return make_error(fmt::format("cannot write {}: {}", path.string(), done.error()));
        // written marks the end of the data so far; a later block whose offset lies beyond it
        // triggers the seek above.
        written = offset + static_cast<la_int64_t>(size);
    }
    // The length is fixed at the end of the last block, and the final mode is applied only after
    // all the data is in.
    if (::ftruncate(out.fd, written) != 0 || ::fchmod(out.fd, executable ? 0755 : 0644) != 0)
        return make_error(fmt::format("cannot write {}: {}", path.string(), os_error_text(errno)));
    return {};
}

}  // namespace

Result<fs::path> unpack_artefact(const fs::path& archive_path, const fs::path& into, const std::string& top) {
    std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
    if (!a) return make_error("libarchive could not start");
    // Only the gzip filter and the tar format are enabled for this reader.
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_filename(a.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
        return make_error(fmt::format("the archive cannot be read: {}", archive_error_string(a.get())));

    // A parent that is not in this set must not exist yet, which keeps entries out of files and
    // out of folders that were present before unpacking.
    std::set<fs::path> folders;  // made so far, relative
    for (;;) {
        archive_entry* entry = nullptr;
        int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK)
            return make_error(fmt::format("the archive is damaged: {}", archive_error_string(a.get())));
        const char* raw = archive_entry_pathname(entry);
        const std::string name = raw ? raw : "";
        auto parts = path_parts(name);
        if (!parts) return make_error(parts.error());
        // The first part must equal top, so every entry, top's own folder entry included, lies
        // under the expected folder.
        if ((*parts)[0] != top) return make_error(fmt::format("\"{}\" is outside the folder {}/", name, top));
        const auto type = archive_entry_filetype(entry);
        // Hardlink and symlink entries are refused even when their type reads as a regular file.
        if (archive_entry_hardlink(entry) || archive_entry_symlink(entry) || (type != AE_IFREG && type != AE_IFDIR))
            return make_error(fmt::format("\"{}\" is neither a file nor a folder", name));
        fs::path relative;
        for (const auto& part : *parts) relative /= part;
        // Every parent must be a folder this archive made (none is a file).
        fs::path parent;
        for (size_t i = 0; i + 1 < parts->size(); ++i) {
            parent /= (*parts)[i];
            if (!folders.count(parent)) {
                std::error_code ec;
                // An existing parent that this archive did not make is refused, whether it is a
                // file written by an earlier entry or anything else.
                if (fs::exists(into / parent, ec)) return make_error(fmt::format("\"{}\" is inside a file", name));
                if (::mkdir((into / parent).c_str(), 0755) != 0)
                    return make_error(fmt::format("cannot create a folder: {}", os_error_text(errno)));
                folders.insert(parent);
            }
        }
        const fs::path target = into / relative;
        if (type == AE_IFDIR) {
            // A folder already made as some entry's parent is skipped rather than failing mkdir.
            // For example, top/bin/x followed by top/bin/ creates top/bin only once; a folder
            // entry whose path holds a file fails in mkdir below.
            if (folders.count(relative)) continue;
            if (::mkdir(target.c_str(), 0755) != 0)
                return make_error(fmt::format("\"{}\" cannot be made: {}", name, os_error_text(errno)));
            folders.insert(relative);
            continue;
        }
        // Any execute bit (owner, group or other) counts, and the file then gets 0755.
        const bool executable = (archive_entry_perm(entry) & 0111) != 0;
        if (auto written = write_entry(a.get(), target, executable); !written) return make_error(written.error());
    }

    const fs::path folder = into / top;
    for (const char* exe : {"corvid", "corvid-sidecar"}) {
        struct stat st {};
        // lstat rather than stat, so a link cannot satisfy the check; the owner execute bit must
        // be set.
        if (::lstat((folder / exe).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0100) == 0)
            return make_error(fmt::format("the archive holds no executable {}/{}", top, exe));
    }
    return folder;
}

}  // namespace corvid::updater
