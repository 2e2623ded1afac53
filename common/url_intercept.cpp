/*
 * Points one server's url in an AI client's config file at a local proxy, keeps the previous
 * address under url_stash_key, and puts it back later, for JSON and YAML files. The four rewriting
 * entry points (patch_client_config, revert_http_intercept, put_back_own_entry and
 * revert_stale_stashes) all go through rewrite. rewrite reads the file with
 * client_files::rewrite_config_file and turns a failed read or invalid UTF-8 into a Change before
 * any edit runs; otherwise a per-format edit receives the text and returns a Change. Three of the
 * entry points also pass a holds check, which tests whether a given text of the file shows the
 * state they aimed for. JSON edits parse through LosslessSax and write the whole document back;
 * YAML edits split the text into lines, find the server's block with yaml::find_server and touch
 * only its url and stash lines.
 */
#include "common/url_intercept.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "common/atomic_write.h"
#include "common/json_limits.h"
#include "common/paths.h"
#include "common/text.h"

namespace corvid::url_intercept {

using client_config::find_server_entry;
using client_config::url_stash_key;

// Compares the extension case-insensitively, so "a/b.YaMl" counts as YAML; a bare name such as
// "yaml" has no extension and counts as JSON.
bool is_yaml_config(const fs::path& path) {
    const std::string ext = common::ascii_lower(path.extension().string());
    return ext == ".yaml" || ext == ".yml";
}

namespace yaml {

// Splits on '\n' and strips one '\r' before it, so "a\r\nb" gives ["a","b"]. A trailing newline
// adds no empty last line, because the loop stops once start reaches the end; final_newline
// records it so join can restore it. An empty text yields no lines.
Lines split(std::string_view text) {
    Lines out;
    // One CRLF anywhere makes CRLF the ending that join writes between every pair of lines.
    out.ending = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    out.final_newline = !text.empty() && text.back() == '\n';
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        // The '\r' is stripped only when a '\n' follows it, so a lone '\r' at the very end of the
        // text stays in the last line.
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.lines.emplace_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

// Reverses split for a text with one kind of line ending: "a\n\n" splits to ["a",""] with
// final_newline set and joins back to "a\n\n".
std::string join(const Lines& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.lines.size(); ++i) {
        if (i > 0) out += lines.ending;
        out += lines.lines[i];
    }
    if (lines.final_newline) out += lines.ending;
    return out;
}

// Counts leading spaces only; a tab stops the count, so a tab-indented line has indentation 0 and
// ends any block around it.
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

// A line is the server's own line when, at any indentation, it begins with "name:" and has no
// inline value, only nothing or a comment. "srv: inline" is a scalar, while "srv: # the server"
// opens a block.
bool is_server_line(std::string_view line, const std::string& key) {
    if (!common::trim_blanks(line).starts_with(key)) return false;
    // The name's own colon comes first, so value() is what follows it.
    std::string v = value(line);
    return v.empty() || v.front() == '#';
}

// The block is every following line indented deeper than the server line. Whitespace-only lines
// are skipped rather than ending the block; the first other line at or left of the server's
// indentation closes it. url_line is the first line in the block that begins with "url:", at
// whatever depth it sits.
ServerBlock block_at(const Lines& lines, std::size_t server) {
    ServerBlock block;
    block.server_line = server;
    const std::size_t server_indent = indent(lines.lines[server]);
    std::vector<std::size_t> stash_lines;
    for (std::size_t i = server + 1; i < lines.lines.size(); ++i) {
        const std::string& line = lines.lines[i];
        if (common::trim_ascii_space(line).empty()) continue;
        if (indent(line) <= server_indent) break;
        std::string_view rest = common::trim_blanks(line);
        if (!block.url_line && rest.starts_with("url:")) block.url_line = i;
        if (rest.starts_with("__corvid_url:")) stash_lines.push_back(i);
    }
    // The stash is a sibling of `url`: a `__corvid_url:` deeper in the block
    // belongs to some other mapping of the user's and is left alone.
    if (block.url_line) {
        // Among the stash candidates at url's indentation, the last one wins, whether it sits
        // above url or below it.
        const std::size_t url_indent = indent(lines.lines[*block.url_line]);
        for (std::size_t i : stash_lines)
            if (indent(lines.lines[i]) == url_indent) block.stash_line = i;
    }
    return block;
}

}  // namespace

// Measures the block of each line that qualifies as the server's line but returns only the first
// of them. ambiguous is set when two or more of those blocks have a url line. So a first server
// line without a url, followed by a later one with a url, returns a block with no url_line, and
// the patch then reports the server as not found.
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

using client_files::Change;

// Builds the document like nlohmann's own parser, and stops at what a
// rewrite would lose: a key given twice in one object (only one would be
// kept) and an integer beyond 64 bits (it would come back as a float). It
// stops too at a level deeper than json::max_json_depth, which the writer
// (it recurses once per level) could not write back.
class LosslessSax {
public:
    // dom_ is built with exceptions allowed, so a syntax error passed to parse_error is thrown and
    // caught in parse_document. The other handlers forward to dom_ after their own checks;
    // returning false from any of them ends sax_parse at that token.
    explicit LosslessSax(nlohmann::json& document) : dom_(document, true) {}
    using json = nlohmann::json;

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    // The library passes an integer that fits neither signed nor unsigned 64 bits to number_float
    // along with its source text. A text without '.', 'e' or 'E' is therefore such an integer,
    // e.g. 18446744073709551616.
    bool number_float(json::number_float_t v, const json::string_t& text) {
        if (text.find_first_of(".eE") == std::string::npos)
            return lose(fmt::format("the integer {} does not fit in 64 bits", text));
        return dom_.number_float(v, text);
    }
    bool string(json::string_t& v) { return dom_.string(v); }
    bool binary(json::binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) {
        // Depth is the number of objects plus arrays already open. With a limit L, the container
        // at level L still opens and the one at level L+1 is refused, before dom_ sees it.
        if (keys_.size() + arrays_ >= corvid::json::max_json_depth) return too_deep();
        keys_.emplace_back();
        return dom_.start_object(n);
    }
    bool key(json::string_t& k) {
        // Each open object keeps a set of the keys seen so far; a failed insert means the key
        // repeats, and the parse stops with that loss recorded.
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
    // Records the reason and returns false, so the parse ends at the token that would be lost.
    bool lose(std::string what) {
        loss_ = std::move(what);
        return false;
    }
    bool too_deep() {
        too_deep_ = true;
        return false;
    }

    nlohmann::detail::json_sax_dom_parser<json> dom_;
    std::vector<std::set<std::string>> keys_;  // one per open object
    std::size_t arrays_ = 0;                   // open arrays
    std::optional<std::string> loss_;
    bool too_deep_ = false;
};

// The change that stops at a document which is not one strict JSON value,
// or which could not be written back without loss; none when it parsed. A
// syntax error may be a file its client is writing just now.
std::optional<Change> parse_document(const std::string& text, nlohmann::json& document) {
    LosslessSax sax(document);
    try {
        nlohmann::json::sax_parse(text, &sax);
    } catch (const nlohmann::json::exception& e) {
        return Change::not_parsed(fmt::format("Could not parse config: {}", e.what()));
    }
    // Each check stops the parse, so at most one of the two failures is set; a syntax error alone
    // gives not_parsed, and both losses give a refusal.
    if (sax.nested_too_deep())
        return Change::refuse(fmt::format("Could not parse config: {}", corvid::json::too_deep_message));
    if (sax.loss())
        return Change::refuse(
            fmt::format("Could not parse config: {}; it cannot be rewritten without loss", *sax.loss()));
    return std::nullopt;
}

// Serialises through client_files::pretty_json; an exception thrown while dumping becomes a
// refusal carrying the library's message.
Change write_document(const nlohmann::json& document) {
    try {
        return Change::write(client_files::pretty_json(document));
    } catch (const nlohmann::json::exception& e) {
        return Change::refuse(fmt::format("Serialize error: {}", e.what()));
    }
}

std::string ambiguous_server(std::string_view name, const fs::path& path) {
    return fmt::format("Server '{}' (with a url:) is ambiguous in {}", name, path.string());
}

// Finds the entry by client id and server name. The address to stash is the existing stash when it
// is a string, else the current url. So patching to port 9001 and then to port 9002 still stashes
// the address from before the first patch, not the 9001 proxy. An entry whose stash and url are
// both missing or not strings is reported as not found.
Change patch_json(const std::string& text, std::string_view id, std::string_view name, std::string_view proxy_url) {
    nlohmann::json document;
    if (auto failed = parse_document(text, document)) return *failed;
    nlohmann::json* entry = find_server_entry(document, id, name);
    const std::string not_found = fmt::format("Server '{}' not found in config", name);
    if (entry == nullptr) return Change::refuse(not_found);
    std::string previous;
    if (auto it = entry->find(url_stash_key); it != entry->end() && it->is_string())
        previous = it->get<std::string>();
    else if (auto u = entry->find("url"); u != entry->end() && u->is_string())
        previous = u->get<std::string>();
    else
        return Change::refuse(not_found);
    (*entry)[std::string(url_stash_key)] = previous;
    (*entry)["url"] = std::string(proxy_url);
    return write_document(document);
}

// Requires a server block with a url line; the not-found check runs before the ambiguity check.
// The url line is rewritten as "url: <proxy>" at its old indentation, so its old value and comment
// leave that line. The stash receives the raw previous value: from the existing stash line when
// there is one, which is then overwritten in place with the same value, otherwise from the url
// line.
Change patch_yaml(const fs::path& path, const std::string& text, std::string_view name, std::string_view proxy_url) {
    yaml::Lines lines = yaml::split(text);
    auto block = yaml::find_server(lines, name);
    if (!block || !block->url_line)
        return Change::refuse(fmt::format("Server '{}' (with a url:) not found in {}", name, path.string()));
    if (block->ambiguous) return Change::refuse(ambiguous_server(name, path));
    const std::string pad(yaml::indent(lines.lines[*block->url_line]), ' ');
    const std::string previous =
        block->stash_line ? yaml::value(lines.lines[*block->stash_line]) : yaml::value(lines.lines[*block->url_line]);
    lines.lines[*block->url_line] = pad + "url: " + std::string(proxy_url);
    const std::string stash = pad + std::string(url_stash_key) + ": " + previous;
    if (block->stash_line)
        lines.lines[*block->stash_line] = stash;
    else
        lines.lines.insert(lines.lines.begin() + static_cast<std::ptrdiff_t>(*block->url_line) + 1, stash);
    return Change::write(yaml::join(lines));
}

// Puts `url` back from the stash in one parsed entry; whether it had one.
bool unstash_url(nlohmann::json& entry) {
    auto stash = entry.find(url_stash_key);
    if (stash == entry.end() || !stash->is_string()) return false;
    entry["url"] = stash->get<std::string>();
    entry.erase(std::string(url_stash_key));
    return true;
}

// Unlike the YAML revert, a missing entry or a missing string stash is returned to the user as a
// message instead of being kept silently.
Change revert_json(const std::string& text, std::string_view id, std::string_view name) {
    nlohmann::json document;
    if (auto failed = parse_document(text, document)) return *failed;
    nlohmann::json* entry = find_server_entry(document, id, name);
    if (entry == nullptr || !unstash_url(*entry))
        return Change::refuse("URL stash not found \u2014 may already be reverted");
    return write_document(document);
}

// Puts the server's line back from its stash line; false when the block
// has no stash.
bool unstash_yaml(yaml::Lines& lines, const yaml::ServerBlock& block) {
    if (!block.url_line || !block.stash_line) return false;
    const std::string pad(yaml::indent(lines.lines[*block.url_line]), ' ');
    // The url line is written before the stash line is erased; erasing first would shift url_line
    // by one whenever the stash sits above url.
    lines.lines[*block.url_line] = pad + "url: " + yaml::value(lines.lines[*block.stash_line]);
    lines.lines.erase(lines.lines.begin() + static_cast<std::ptrdiff_t>(*block.stash_line));
    return true;
}

// A file with no such server, or a block without a stash, is kept as it is and counts as success;
// only ambiguity is refused.
Change revert_yaml(const fs::path& path, const std::string& text, std::string_view name) {
    yaml::Lines lines = yaml::split(text);
    auto block = yaml::find_server(lines, name);
    if (block && block->ambiguous) return Change::refuse(ambiguous_server(name, path));
    if (!block || !unstash_yaml(lines, *block)) return Change::keep();
    return Change::write(yaml::join(lines));
}

// Whether the server's entry in the text keeps our stash with a `url` that
// names 127.0.0.1:`port`; none when the text does not parse.
std::optional<bool> routes_to_port(const fs::path& path, const std::string& text, std::string_view id,
                                   std::string_view name, std::uint16_t port) {
    // For YAML the answer is never none: splitting cannot fail, and a missing block, url line or
    // stash line gives false.
    if (is_yaml_config(path)) {
        yaml::Lines lines = yaml::split(text);
        auto block = yaml::find_server(lines, name);
        return block && block->url_line && block->stash_line &&
               names_local_port(yaml::value(lines.lines[*block->url_line]), port);
    }
    nlohmann::json document = corvid::json::parse_or_discarded(text);
    if (document.is_discarded()) return std::nullopt;
    nlohmann::json* entry = find_server_entry(document, id, name);
    if (entry == nullptr) return false;
    auto url = entry->find("url");
    // Here the stash only needs to be present, of any type, while put_back_json needs a string
    // stash before it acts.
    return entry->contains(std::string(url_stash_key)) && url != entry->end() && url->is_string() &&
           names_local_port(url->get<std::string>(), port);
}

// The put-back of one entry that names our port; `found` says what it found.
Change put_back_json(const std::string& text, std::string_view id, std::string_view name, std::uint16_t port,
                     PutBack& found) {
    nlohmann::json document;
    if (auto failed = parse_document(text, document)) return *failed;
    nlohmann::json* entry = find_server_entry(document, id, name);
    // found is set only after the parse succeeds; when the text does not parse, it keeps the value
    // it had before this call.
    found = PutBack::not_stashed;
    if (entry == nullptr) return Change::keep();
    if (auto stash = entry->find(url_stash_key); stash == entry->end() || !stash->is_string()) return Change::keep();
    auto url = entry->find("url");
    if (url == entry->end() || !url->is_string() || !names_local_port(url->get<std::string>(), port)) {
        found = PutBack::not_ours;
        return Change::keep();
    }
    unstash_url(*entry);
    found = PutBack::put_back;
    return write_document(document);
}

Change put_back_yaml(const fs::path& path, const std::string& text, std::string_view name, std::uint16_t port,
                     PutBack& found) {
    yaml::Lines lines = yaml::split(text);
    auto block = yaml::find_server(lines, name);
    found = PutBack::not_stashed;
    // An ambiguous file is refused while found still reads not_stashed.
    if (block && block->ambiguous) return Change::refuse(ambiguous_server(name, path));
    if (!block || !block->url_line || !block->stash_line) return Change::keep();
    if (!names_local_port(yaml::value(lines.lines[*block->url_line]), port)) {
        found = PutBack::not_ours;
        return Change::keep();
    }
    unstash_yaml(lines, *block);
    found = PutBack::put_back;
    return Change::write(yaml::join(lines));
}

// Whether the server's entry in the text keeps our stash (`stash`), or
// routes to `proxy_url`; none when the text does not parse.
std::optional<bool> entry_shows(const fs::path& path, const std::string& text, std::string_view id,
                                std::string_view name, std::optional<std::string_view> proxy_url) {
    // With no proxy_url the question is whether a stash is present; with one, whether url equals
    // it exactly. For YAML the raw value text is compared and a missing block is false, never
    // none.
    if (is_yaml_config(path)) {
        yaml::Lines lines = yaml::split(text);
        auto block = yaml::find_server(lines, name);
        if (!block) return false;
        if (!proxy_url) return block->stash_line.has_value();
        return block->url_line && yaml::value(lines.lines[*block->url_line]) == *proxy_url;
    }
    nlohmann::json document = corvid::json::parse_or_discarded(text);
    if (document.is_discarded()) return std::nullopt;
    nlohmann::json* entry = find_server_entry(document, id, name);
    if (entry == nullptr || !entry->is_object()) return false;
    if (!proxy_url) return entry->contains(std::string(url_stash_key));
    auto url = entry->find("url");
    return url != entry->end() && *url == *proxy_url;
}

// One safe rewrite of the client's file with `edit` over its UTF-8 text;
// with `holds`, the answer waits until the file keeps the change.
std::string rewrite(const fs::path& path, std::string_view write_failure_form,
                    const std::function<Change(const std::string&)>& edit, client_files::HoldsFn holds = {}) {
    client_files::RewriteOptions options;
    options.write_failure_form = std::string(write_failure_form);
    options.holds = std::move(holds);
    auto done = client_files::rewrite_config_file(
        path,
        [&](const Result<std::string>& current) -> Change {
            if (!current) return Change::refuse(fmt::format("Could not read config: {}", current.error()));
            if (!common::utf8_valid(*current)) {
                const std::string why = "Could not read config: stream did not contain valid UTF-8";
                // A JSON file cut inside its last character: perhaps half-written.
                const bool cut = !is_yaml_config(path) && common::first_invalid_utf8(*current) + 4 > current->size();
                return cut ? Change::not_parsed(why) : Change::refuse(why);
            }
            return edit(*current);
        },
        options);
    return done ? std::string() : done.error();
}

}  // namespace

// The patch holds once a text of the file shows the server's url equal to proxy_url.
std::string patch_client_config(const fs::path& path, std::string_view id, std::string_view name,
                                std::string_view proxy_url) {
    return rewrite(
        path, "Config write failed: {}",
        [&](const std::string& text) {
            return is_yaml_config(path) ? patch_yaml(path, text, name, proxy_url)
                                        : patch_json(text, id, name, proxy_url);
        },
        [&](const std::string& text) { return entry_shows(path, text, id, name, proxy_url); });
}

// The revert holds once the entry has no stash; a text that does not parse gives none instead of
// an answer.
std::string revert_http_intercept(const fs::path& path, std::string_view id, std::string_view name) {
    return rewrite(
        path, "Write failed: {}",
        [&](const std::string& text) {
            return is_yaml_config(path) ? revert_yaml(path, text, name) : revert_json(text, id, name);
        },
        [&](const std::string& text) -> std::optional<bool> {
            auto stashed = entry_shows(path, text, id, name, std::nullopt);
            if (!stashed) return std::nullopt;
            return !*stashed;
        });
}

bool names_local_port(std::string_view url, std::uint16_t port) {
    const std::string origin = fmt::format("http://127.0.0.1:{}", port);
    if (!url.starts_with(origin)) return false;
    const std::string_view rest = url.substr(origin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// found is written by the edit callback through a reference and read only after rewrite returns.
// The put-back holds once the entry no longer routes to port.
Result<PutBack> put_back_own_entry(const fs::path& path, std::string_view id, std::string_view name,
                                   std::uint16_t port) {
    PutBack found = PutBack::not_stashed;
    std::string failed = rewrite(
        path, "Write failed: {}",
        [&](const std::string& text) {
            return is_yaml_config(path) ? put_back_yaml(path, text, name, port, found)
                                        : put_back_json(text, id, name, port, found);
        },
        [&](const std::string& text) -> std::optional<bool> {
            auto routes = routes_to_port(path, text, id, name, port);
            if (!routes) return std::nullopt;
            return !*routes;
        });
    if (!failed.empty()) return make_error(std::move(failed));
    return found;
}

Result<std::vector<std::string>> revert_stale_stashes(const fs::path& path,
                                                      const std::function<bool(std::string_view)>& running,
                                                      const std::vector<std::string>& yaml_servers) {
    std::vector<std::string> reverted;
    std::string failed = rewrite(path, "Write failed: {}", [&](const std::string& text) -> Change {
        // Cleared at each call of the edit, so the list names only the servers put back in the
        // last text edited.
        reverted.clear();
        // Most files hold nothing of ours: not even parsed (nor waited for).
        if (text.find(url_stash_key) == std::string::npos) return Change::keep();
        if (is_yaml_config(path)) {
            yaml::Lines lines = yaml::split(text);
            // Tries only the YAML servers named by the caller, skipping running ones and ambiguous
            // blocks. Each unstash edits lines in place, so later lookups see the earlier edits.
            for (const auto& name : yaml_servers) {
                if (running(name)) continue;
                auto block = yaml::find_server(lines, name);
                if (block && !block->ambiguous && unstash_yaml(lines, *block)) reverted.push_back(name);
            }
            return reverted.empty() ? Change::keep() : Change::write(yaml::join(lines));
        }
        nlohmann::json document;
        if (auto not_parsed = parse_document(text, document)) return *not_parsed;
        // Every place a client keeps its servers: the file's client is not
        // always known.
        std::vector<nlohmann::json*> containers;
        if (document.is_object()) {
            for (const char* key : {"mcpServers", "servers"})
                if (auto it = document.find(key); it != document.end() && it->is_object()) containers.push_back(&*it);
            if (auto mcp = document.find("mcp"); mcp != document.end() && mcp->is_object())
                if (auto it = mcp->find("servers"); it != mcp->end() && it->is_object()) containers.push_back(&*it);
        }
        for (nlohmann::json* servers : containers)
            for (auto it = servers->begin(); it != servers->end(); ++it)
                if (it->is_object() && !running(it.key()) && unstash_url(*it)) reverted.push_back(it.key());
        return reverted.empty() ? Change::keep() : write_document(document);
    });
    if (!failed.empty()) return make_error(std::move(failed));
    return reverted;
}

}  // namespace corvid::url_intercept
