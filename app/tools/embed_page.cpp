// Build tool: turns the built page folder and the window icon into C++
// source. Every file of the folder is stored as a raw Brotli stream under its
// path ("/" + the path relative to the folder); every script file gets its
// CSP hash ('sha256-<base64>'), and every HTML document the hashes of its
// inline scripts. The first image of the icon file (16x16, PNG-stored) is
// decoded into 1,024 RGBA bytes.
//
// Usage: corvid_embed_page <page folder> <icon.ico> <output.cpp>
// The output is only rewritten when its content changes.

#include <brotli/encode.h>
#include <openssl/sha.h>
#include <png.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/text.h"

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string brotli(const std::string& plain) {
    size_t size = BrotliEncoderMaxCompressedSize(plain.size());
    if (size == 0) size = plain.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                               reinterpret_cast<const uint8_t*>(plain.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        throw std::runtime_error("brotli compression failed");
    out.resize(size);
    return out;
}

std::string csp_hash(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return "'sha256-" + corvid::common::base64_encode(std::span<const std::uint8_t>(digest)) + "'";
}

// The contents of the document's <script> elements that have no src.
std::vector<std::string> inline_scripts(const std::string& html) {
    std::vector<std::string> out;
    const std::string l = corvid::common::ascii_lower(html);
    size_t pos = 0;
    while ((pos = l.find("<script", pos)) != std::string::npos) {
        size_t tag_end = l.find('>', pos);
        if (tag_end == std::string::npos) break;
        std::string attrs = l.substr(pos + 7, tag_end - pos - 7);
        size_t close = l.find("</script", tag_end);
        if (close == std::string::npos) break;
        bool external = attrs.find("src=") != std::string::npos;
        if (!external && !attrs.empty() && !std::isspace(static_cast<unsigned char>(attrs[0])) && attrs[0] != '/') {
            pos = tag_end;  // <scripts...> or similar: not a script element
            continue;
        }
        if (!external) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
        pos = close + 8;
    }
    return out;
}

uint32_t le32(const std::string& b, size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}

// The first image of an ICO file, which must be a 16x16 PNG.
std::string first_icon_rgba(const fs::path& ico_path) {
    const std::string ico = read_all(ico_path);
    if (ico.size() < 22 || ico[0] != 0 || ico[1] != 0 || ico[2] != 1 || ico[3] != 0)
        throw std::runtime_error(ico_path.string() + ": not an icon file");
    const int w = uint8_t(ico[6]) ? uint8_t(ico[6]) : 256;
    const int h = uint8_t(ico[7]) ? uint8_t(ico[7]) : 256;
    const uint32_t size = le32(ico, 14), offset = le32(ico, 18);
    if (w != 16 || h != 16) throw std::runtime_error(ico_path.string() + ": the first image is not 16x16");
    if (uint64_t(offset) + size > ico.size()) throw std::runtime_error(ico_path.string() + ": truncated");
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, ico.data() + offset, size))
        throw std::runtime_error(ico_path.string() + ": the first image is not a PNG: " + image.message);
    image.format = PNG_FORMAT_RGBA;
    if (image.width != 16 || image.height != 16) throw std::runtime_error(ico_path.string() + ": PNG is not 16x16");
    std::string rgba(PNG_IMAGE_SIZE(image), '\0');
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr))
        throw std::runtime_error(ico_path.string() + ": " + image.message);
    return rgba;
}

void emit_bytes(std::ostringstream& out, const std::string& name, const std::string& bytes) {
    out << "alignas(16) const unsigned char " << name << "[] = {";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i % 24 == 0) out << "\n   ";
        out << ' ' << unsigned(uint8_t(bytes[i])) << ',';
    }
    if (bytes.empty()) out << " 0";
    out << "\n};\n";
}

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

bool is_script(const fs::path& p) {
    auto e = corvid::common::ascii_lower(p.extension().string());
    return e == ".js" || e == ".mjs";
}

bool is_html(const fs::path& p) { return corvid::common::ascii_lower(p.extension().string()) == ".html"; }

std::string generate(const fs::path& dir, const fs::path& ico) {
    std::vector<fs::path> files;
    for (auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) files.push_back(fs::relative(e.path(), dir));
    std::sort(files.begin(), files.end());

    std::ostringstream out;
    out << "// Generated by corvid_embed_page; do not edit.\n"
           "#include \"lib/page_files.h\"\n\n"
           "namespace corvid::lib {\nnamespace {\n\n";
    std::vector<std::string> script_hashes;
    std::ostringstream table;
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string plain = read_all(dir / files[i]);
        const std::string name = "file_" + std::to_string(i);
        const std::string packed = brotli(plain);
        emit_bytes(out, name, packed);
        std::string inline_list = "{}";
        if (is_html(files[i])) {
            auto scripts = inline_scripts(plain);
            if (!scripts.empty()) {
                out << "constexpr std::string_view " << name << "_inline[] = {";
                for (auto& s : scripts) out << quoted(csp_hash(s)) << ", ";
                out << "};\n";
                inline_list = name + "_inline";
            }
        }
        if (is_script(files[i])) script_hashes.push_back(csp_hash(plain));
        table << "    {" << quoted("/" + files[i].generic_string()) << ", {" << name << ", " << packed.size() << "}, "
              << plain.size() << ", " << inline_list << "},\n";
    }
    out << "\nconst EmbeddedFile files[] = {\n" << table.str() << "};\n\n";
    out << "constexpr std::string_view script_hashes[] = {\n";
    for (auto& h : script_hashes) out << "    " << quoted(h) << ",\n";
    if (script_hashes.empty()) out << "    \"\",\n";
    out << "};\n\n";
    emit_bytes(out, "icon_rgba", first_icon_rgba(ico));
    out << "\n}  // namespace\n\n"
           "const EmbeddedPage& embedded_page() {\n"
           "    static const EmbeddedPage page{std::span<const EmbeddedFile>(files, "
        << files.size() << "), std::span<const std::string_view>(script_hashes, " << script_hashes.size()
        << ")};\n"
           "    return page;\n}\n\n"
           "WindowIcon window_icon() {\n"
           "    static_assert(sizeof icon_rgba == 16 * 16 * 4);\n"
           "    return WindowIcon{16, 16, std::span<const unsigned char>(icon_rgba, sizeof icon_rgba)};\n}\n\n"
           "}  // namespace corvid::lib\n";
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <page folder> <icon.ico> <output.cpp>\n", argv[0]);
        return 2;
    }
    try {
        const fs::path dir = argv[1];
        if (!fs::is_regular_file(dir / "index.html")) throw std::runtime_error(dir.string() + " has no index.html");
        const std::string text = generate(dir, argv[2]);
        const fs::path out = argv[3];
        std::error_code ec;
        if (fs::exists(out, ec) && read_all(out) == text) return 0;
        const fs::path tmp = out.string() + ".tmp";
        {
            std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
            f << text;
            if (!f.flush()) throw std::runtime_error("cannot write " + tmp.string());
        }
        fs::rename(tmp, out);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvid_embed_page: %s\n", e.what());
        return 1;
    }
    return 0;
}
