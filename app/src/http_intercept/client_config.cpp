/*
 * Points a named server's url in a client config file at a proxy URL, and later restores it from a
 * stash key (url_stash_key) kept beside url. Both entry points take the config lock, read the
 * text, then branch on the extension. YAML files are edited as lines, so other lines keep their
 * text. JSON files are parsed with LosslessSax and written back whole, and any document a rewrite
 * would change is refused. Each function returns the empty string on success and a message
 * otherwise, and writes go through atomic_write.
 */
#include "http_intercept/client_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "common/atomic_write.h"
#include "common/json_limits.h"
#include "common/paths.h"
#include "common/text.h"

namespace corvid::http_intercept {

namespace {

// Skips spaces and tabs only, and only from the front.
std::string_view trim_start(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// The extension is compared in lowercase, so "C.YML" is YAML; every other extension is handled as
// JSON.
bool is_yaml_config(const fs::path& path) {
    const std::string ext = common::ascii_lower(path.extension().string());
    return ext == ".yaml" || ext == ".yml";
}

namespace yaml {

// The ending is "\r\n" if any line uses it, so a mixed file is joined back with CRLF throughout. A
// '\r' is removed only when a '\n' follows it. Example: "a\r\nb\n" gives lines "a" and "b", ending
// "\r\n" and final_newline true. "a\n" gives one line, not a trailing empty one, so join restores
// it exactly.
Lines split(std::string_view text) {
    Lines out;
    out.ending = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    out.final_newline = !text.empty() && text.back() == '\n';
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.lines.emplace_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

// Reverses split for a file with one kind of line ending: the lines joined by the ending, plus one
// more when the text ended in a newline. An empty text has no lines and joins back to "".
std::string join(const Lines& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.lines.size(); ++i) {
        if (i > 0) out += lines.ending;
        out += lines.lines[i];
    }
    if (lines.final_newline) out += lines.ending;
    return out;
}

// Counts spaces only, so a tab-indented line has indent 0 here.
std::size_t indent(std::string_view line) {
    std::size_t n = 0;
    while (n < line.size() && line[n] == ' ') ++n;
    return n;
}

std::string value(std::string_view line) {
    std::string_view t = common::trim_ascii_space(line);
    auto colon = t.find(':');
    if (colon == std::string_view::npos) return {};
    return std::string(common::trim_ascii_space(t.substr(colon + 1)));
}

namespace {

// A server line begins with "name:" after leading blanks, with nothing after the colon but an
// optional comment. So "name: value" is a scalar, not the start of a block.
bool is_server_line(std::string_view line, const std::string& key) {
    if (!starts_with(trim_start(line), key)) return false;
    // The name's own colon comes first, so value() is what follows it.
    std::string v = value(line);
    return v.empty() || v.front() == '#';
}

// The block runs over the following lines up to the first non-blank line indented no deeper than
// the server line; blank lines inside do not end it. The first `url:` at any depth in the block is
// the one taken.
ServerBlock block_at(const Lines& lines, std::size_t server) {
    ServerBlock block;
    block.server_line = server;
    const std::size_t server_indent = indent(lines.lines[server]);
    std::vector<std::size_t> stash_lines;
    for (std::size_t i = server + 1; i < lines.lines.size(); ++i) {
        const std::string& line = lines.lines[i];
        if (common::trim_ascii_space(line).empty()) continue;
        if (indent(line) <= server_indent) break;
        std::string_view rest = trim_start(line);
        if (!block.url_line && starts_with(rest, "url:")) block.url_line = i;
        if (starts_with(rest, "__corvid_url:")) stash_lines.push_back(i);
    }
    // The stash is a sibling of `url`: a `__corvid_url:` deeper in the block
    // belongs to some other mapping of the user's and is left alone.
    if (block.url_line) {
        const std::size_t url_indent = indent(lines.lines[*block.url_line]);
        // Of several stash lines at url's indent, the last one is kept.
        for (std::size_t i : stash_lines)
            if (indent(lines.lines[i]) == url_indent) block.stash_line = i;
    }
    return block;
}

}  // namespace

// Matching lines are looked for at any indent and the first block is returned. It is marked
// ambiguous only when more than one match has a url line, so a name also used as a key without a
// url elsewhere does not count.
std::optional<ServerBlock> find_server(const Lines& lines, std::string_view name) {
    const std::string key = std::string(name) + ":";
    std::optional<ServerBlock> first;
    std::size_t with_url = 0;
    for (std::size_t i = 0; i < lines.lines.size(); ++i) {
        if (!is_server_line(lines.lines[i], key)) continue;
        ServerBlock block = block_at(lines, i);
        if (block.url_line) ++with_url;
        if (!first) first = block;
    }
    if (first) first->ambiguous = with_url > 1;
    return first;
}

}  // namespace yaml

namespace {

// `failure_form` is a runtime format with one "{}" for the write error; success is the empty
// string.
std::string write_whole(const fs::path& path, const std::string& text, std::string_view failure_form) {
    auto written = common::atomic_write(path, text);
    if (!written) return fmt::format(fmt::runtime(failure_form), written.error());
    return {};
}

// Builds the document like nlohmann's own parser, and stops at what a
// rewrite would lose: a key given twice in one object (only one would be
// kept) and an integer beyond 64 bits (it would come back as a float). It
// stops too at a level deeper than json::max_json_depth, which the writer
// (it recurses once per level) could not write back.
class LosslessSax {
public:
    // The DOM builder is made with exceptions allowed, so a syntax error reaches parse_document as
    // a thrown exception.
    explicit LosslessSax(nlohmann::json& document) : dom_(document, true) {}
    using json = nlohmann::json;

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    // nlohmann hands over, as a float, an integer too large for 64 bits. Its text has no '.', 'e'
    // or 'E', which tells it apart from a real float.
    bool number_float(json::number_float_t v, const json::string_t& text) {
        if (text.find_first_of(".eE") == std::string::npos)
            return lose(fmt::format("the integer {} does not fit in 64 bits", text));
        return dom_.number_float(v, text);
    }
    bool string(json::string_t& v) { return dom_.string(v); }
    bool binary(json::binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) {
        // Depth is open objects plus open arrays; opening one more at max_json_depth stops the
        // parse.
        if (keys_.size() + arrays_ >= corvid::json::max_json_depth) return too_deep();
        keys_.emplace_back();
        return dom_.start_object(n);
    }
    bool key(json::string_t& k) {
        // Keys are tracked per open object, so the same key in sibling or nested objects is
        // allowed.
        if (!keys_.back().insert(k).second) return lose(fmt::format("the key \"{}\" is duplicated", k));
        return dom_.key(k);
    }
    bool end_object() {
        keys_.pop_back();
        return dom_.end_object();
    }
    bool start_array(std::size_t n) {
        if (keys_.size() + arrays_ >= corvid::json::max_json_depth) return too_deep();
        ++arrays_;
        return dom_.start_array(n);
    }
    bool end_array() {
        --arrays_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t at, const std::string& token, const nlohmann::detail::exception& e) {
        return dom_.parse_error(at, token, e);
    }

    const std::optional<std::string>& loss() const { return loss_; }
    bool nested_too_deep() const { return too_deep_; }

private:
    bool lose(std::string what) {
        loss_ = std::move(what);
        return false;
    }
    bool too_deep() {
        too_deep_ = true;
        return false;
    }

    // `dom_` builds the document, while the depth and key bookkeeping run beside it. `loss_` holds
    // the message of the loss that stopped the parse.
    nlohmann::detail::json_sax_dom_parser<json> dom_;
    std::vector<std::set<std::string>> keys_;  // one per open object
    std::size_t arrays_ = 0;                   // open arrays
    std::optional<std::string> loss_;
    bool too_deep_ = false;
};

// The message for a document that is not one strict JSON value, or that
// could not be written back without loss.
std::optional<std::string> parse_document(const std::string& text, nlohmann::json& document) {
    // A handler that returns false ends sax_parse without an exception, so depth and loss are read
    // from the handler afterwards.
    LosslessSax sax(document);
    try {
        nlohmann::json::sax_parse(text, &sax);
    } catch (const nlohmann::json::exception& e) {
        return fmt::format("Could not parse config: {}", e.what());
    }
    // A document too deep is reported before any loss.
    if (sax.nested_too_deep()) return fmt::format("Could not parse config: {}", corvid::json::too_deep_message);
    if (sax.loss()) return fmt::format("Could not parse config: {}; it cannot be rewritten without loss", *sax.loss());
    return std::nullopt;
}

std::string write_document(const fs::path& path, const nlohmann::json& document, std::string_view failure_form) {
    std::string out;
    try {
        // Errors nlohmann raises while dumping are reported as "Serialize error", and nothing is
        // written.
        out = client_files::pretty_json(document);
    } catch (const nlohmann::json::exception& e) {
        return fmt::format("Serialize error: {}", e.what());
    }
    return write_whole(path, out, failure_form);
}

std::string ambiguous_server(std::string_view name, const fs::path& path) {
    return fmt::format("Server '{}' (with a url:) is ambiguous in {}", name, path.string());
}

std::string patch_json(const fs::path& path, const std::string& text, std::string_view id, std::string_view name,
                       std::string_view proxy_url) {
    nlohmann::json document;
    if (auto failed = parse_document(text, document)) return *failed;
    nlohmann::json* entry = find_server_entry(document, id, name);
    const std::string not_found = fmt::format("Server '{}' not found in config", name);
    if (entry == nullptr) return not_found;
    std::string previous;
    // The stash wins over url. Patching an entry that is already patched keeps the original url in
    // the stash, rather than the proxy URL. An entry with neither as a string counts as not found.
    if (auto it = entry->find(url_stash_key); it != entry->end() && it->is_string())
        previous = it->get<std::string>();
    else if (auto u = entry->find("url"); u != entry->end() && u->is_string())
        previous = u->get<std::string>();
    else
        return not_found;
    (*entry)[std::string(url_stash_key)] = previous;
    (*entry)["url"] = std::string(proxy_url);
    return write_document(path, document, "Config write failed: {}");
}

std::string patch_yaml(const fs::path& path, const std::string& text, std::string_view name,
                       std::string_view proxy_url) {
    yaml::Lines lines = yaml::split(text);
    auto block = yaml::find_server(lines, name);
    // A server whose block has no url line is reported as not found, before ambiguity is checked.
    if (!block || !block->url_line)
        return fmt::format("Server '{}' (with a url:) not found in {}", name, path.string());
    if (block->ambiguous) return ambiguous_server(name, path);
    // The stash line uses url's indent, so it stays a sibling key that block_at finds again.
    const std::string pad(yaml::indent(lines.lines[*block->url_line]), ' ');
    const std::string previous =
        block->stash_line ? yaml::value(lines.lines[*block->stash_line]) : yaml::value(lines.lines[*block->url_line]);
    // The url line is replaced whole, so any comment after its value is not kept.
    lines.lines[*block->url_line] = pad + "url: " + std::string(proxy_url);
    const std::string stash = pad + std::string(url_stash_key) + ": " + previous;
    // An existing stash line is overwritten in place, otherwise a new one goes right after url, so
    // repeated patches keep a single stash.
    if (block->stash_line)
        lines.lines[*block->stash_line] = stash;
    else
        lines.lines.insert(lines.lines.begin() + static_cast<std::ptrdiff_t>(*block->url_line) + 1, stash);
    return write_whole(path, yaml::join(lines), "Config write failed: {}");
}

std::string revert_json(const fs::path& path, const std::string& text, std::string_view id, std::string_view name) {
    nlohmann::json document;
    if (auto failed = parse_document(text, document)) return *failed;
    nlohmann::json* entry = find_server_entry(document, id, name);
    // A missing entry and a missing or non-string stash give the same message.
    if (entry == nullptr) return "URL stash not found \u2014 may already be reverted";
    auto stash = entry->find(url_stash_key);
    if (stash == entry->end() || !stash->is_string()) return "URL stash not found \u2014 may already be reverted";
    (*entry)["url"] = stash->get<std::string>();
    // With the stash gone and url restored, the entry matches its state before patching.
    entry->erase(std::string(url_stash_key));
    return write_document(path, document, "Write failed: {}");
}

std::string revert_yaml(const fs::path& path, const std::string& text, std::string_view name) {
    yaml::Lines lines = yaml::split(text);
    auto block = yaml::find_server(lines, name);
    // Ambiguity is checked first. With no block, url or stash, the empty string comes back, as on
    // success, and the file is not written.
    if (block && block->ambiguous) return ambiguous_server(name, path);
    if (!block || !block->url_line || !block->stash_line) return {};
    const std::string pad(yaml::indent(lines.lines[*block->url_line]), ' ');
    // url is rewritten before the stash line is erased, so its index is still valid even when the
    // stash stands above it.
    lines.lines[*block->url_line] = pad + "url: " + yaml::value(lines.lines[*block->stash_line]);
    lines.lines.erase(lines.lines.begin() + static_cast<std::ptrdiff_t>(*block->stash_line));
    return write_whole(path, yaml::join(lines), "Write failed: {}");
}

}  // namespace

std::string patch_client_config(const fs::path& path, std::string_view id, std::string_view name,
                                std::string_view proxy_url) {
    // The lock is kept in a local, so it lives across the read, the edit and the write.
    auto lock = lock_config_file(path);
    auto text = client_config::read_config_text(path);
    if (!text) return fmt::format("Could not read config: {}", text.error());
    // JSON also needs the id to find the entry; YAML looks up by name alone.
    if (is_yaml_config(path)) return patch_yaml(path, *text, name, proxy_url);
    return patch_json(path, *text, id, name, proxy_url);
}

std::string revert_http_intercept(const fs::path& path, std::string_view id, std::string_view name) {
    auto lock = lock_config_file(path);
    auto text = client_config::read_config_text(path);
    if (!text) return fmt::format("Could not read config: {}", text.error());
    if (is_yaml_config(path)) return revert_yaml(path, *text, name);
    return revert_json(path, *text, id, name);
}

}  // namespace corvid::http_intercept
