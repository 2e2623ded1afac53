#include "lib/csp.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "common/random.h"
#include "common/text.h"

namespace corvid::lib {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::vector<std::string> split_words(std::string_view s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(s[i])) ++i;
        size_t start = i;
        while (i < s.size() && !is_space(s[i])) ++i;
        if (i > start) out.emplace_back(s.substr(start, i - start));
    }
    return out;
}

Directive* find_directive(std::vector<Directive>& ds, std::string_view name) {
    for (auto& d : ds)
        if (d.name == name) return &d;
    return nullptr;
}

void extend_source_list(std::vector<Directive>& ds, std::string_view name, const std::vector<std::string>& nonces,
                        const std::vector<std::string>& hashes) {
    if (nonces.empty() && hashes.empty()) return;
    Directive* d = find_directive(ds, name);
    if (!d) d = &ds.emplace_back(Directive{std::string(name), {}});
    if (std::find(d->sources.begin(), d->sources.end(), "'self'") == d->sources.end()) d->sources.push_back("'self'");
    for (auto& n : nonces) d->sources.push_back(fmt::format("'nonce-{}'", n));
    for (auto& h : hashes) d->sources.push_back(h);
}

void add_sources(std::vector<Directive>& ds, std::string_view name, const std::vector<std::string>& sources) {
    if (sources.empty()) return;
    Directive* d = find_directive(ds, name);
    if (!d) return;  // without connect-src, default-src decides; leave it alone
    for (auto& s : sources)
        if (std::find(d->sources.begin(), d->sources.end(), s) == d->sources.end()) d->sources.push_back(s);
}

bool plain_host(std::string_view host) {
    if (host.empty()) return false;
    for (char c : host)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return false;
    return host.front() != '.' && host.front() != '-';
}

size_t ifind(std::string_view hay, std::string_view needle, size_t from) {
    if (needle.size() > hay.size()) return std::string_view::npos;
    for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
        size_t k = 0;
        while (k < needle.size() && common::ascii_lower(hay[i + k]) == common::ascii_lower(needle[k])) ++k;
        if (k == needle.size()) return i;
    }
    return std::string_view::npos;
}

struct AttrValue {
    size_t begin = std::string_view::npos;  // first character of the value
    size_t end = std::string_view::npos;    // one past its last
};

// The value of attribute `name` inside the tag text [tag_begin, tag_end).
AttrValue find_attr(std::string_view doc, size_t tag_begin, size_t tag_end, std::string_view name) {
    size_t i = tag_begin;
    while ((i = ifind(doc, name, i)) != std::string_view::npos && i < tag_end) {
        bool starts = i > 0 && (is_space(doc[i - 1]) || doc[i - 1] == '"' || doc[i - 1] == '\'');
        size_t j = i + name.size();
        while (j < tag_end && is_space(doc[j])) ++j;
        if (!starts || j >= tag_end || doc[j] != '=') {
            i += name.size();
            continue;
        }
        ++j;
        while (j < tag_end && is_space(doc[j])) ++j;
        if (j >= tag_end) break;
        if (doc[j] == '"' || doc[j] == '\'') {
            size_t close = doc.find(doc[j], j + 1);
            if (close == std::string_view::npos || close > tag_end) break;
            return {j + 1, close};
        }
        size_t k = j;
        while (k < tag_end && !is_space(doc[k]) && doc[k] != '>' && doc[k] != '/') ++k;
        return {j, k};
    }
    return {};
}

}  // namespace

std::vector<Directive> parse_policy(std::string_view policy) {
    std::vector<Directive> out;
    size_t start = 0;
    while (start <= policy.size()) {
        size_t end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        auto words = split_words(policy.substr(start, end - start));
        if (!words.empty()) {
            Directive d{words.front(), {words.begin() + 1, words.end()}};
            d.name = common::ascii_lower(d.name);
            out.push_back(std::move(d));
        }
        start = end + 1;
    }
    return out;
}

std::string join_policy(const std::vector<Directive>& directives) {
    std::string out;
    for (auto& d : directives) {
        if (!out.empty()) out += "; ";
        out += d.name;
        for (auto& s : d.sources) out += " " + s;
    }
    return out;
}

std::string extend_policy(std::string_view configured, const PolicyAdditions& additions) {
    auto ds = parse_policy(configured);
    extend_source_list(ds, "script-src", additions.script_nonces, additions.script_hashes);
    extend_source_list(ds, "style-src", additions.style_nonces, additions.style_hashes);
    add_sources(ds, "connect-src", additions.connect_sources);
    return join_policy(ds);
}

std::vector<std::string> replace_nonce_markers(std::string& document, std::string_view marker) {
    std::vector<std::string> nonces;
    size_t pos = 0;
    while ((pos = document.find(marker, pos)) != std::string::npos) {
        std::string n = std::to_string(common::random_u64());
        document.replace(pos, marker.size(), n);
        pos += n.size();
        nonces.push_back(std::move(n));
    }
    return nonces;
}

std::vector<std::string> aggregator_connect_sources(std::string_view url) {
    // Surrounding blanks are a typing slip; blanks inside are not an address.
    while (!url.empty() && is_space(url.front())) url.remove_prefix(1);
    while (!url.empty() && is_space(url.back())) url.remove_suffix(1);
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return {};
    const auto& u = *parsed;
    // What follows the authority must be a path ("/…"), a query or nothing.
    if (!u.encoded_path().empty() && u.encoded_path().front() != '/') return {};
    std::string scheme = u.scheme();
    scheme = common::ascii_lower(scheme);
    if (scheme != "http" && scheme != "https") return {};
    if (u.host_type() != boost::urls::host_type::name && u.host_type() != boost::urls::host_type::ipv4) return {};
    std::string host(u.encoded_host());
    host = common::ascii_lower(host);
    if (!plain_host(host)) return {};
    unsigned port = scheme == "https" ? 443 : 80;
    if (u.has_port()) {
        auto p = u.port();
        if (p.empty() || p.size() > 5 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return {};
        port = static_cast<unsigned>(std::stoul(std::string(p)));
        if (port == 0 || port > 65535) return {};
    }
    const bool tls = scheme == "https";
    return {fmt::format("{}://{}:{}", tls ? "https" : "http", host, port),
            fmt::format("{}://{}:{}", tls ? "wss" : "ws", host, port)};
}

std::string add_connect_sources_to_meta(std::string_view document, const std::vector<std::string>& sources) {
    std::string out(document);
    if (sources.empty()) return out;
    size_t pos = 0;
    while ((pos = ifind(out, "<meta", pos)) != std::string::npos) {
        size_t tag_end = out.find('>', pos);
        if (tag_end == std::string::npos) break;
        AttrValue equiv = find_attr(out, pos, tag_end, "http-equiv");
        if (equiv.begin != std::string::npos &&
            ifind(std::string_view(out).substr(equiv.begin, equiv.end - equiv.begin), "content-security-policy", 0) ==
                0 &&
            equiv.end - equiv.begin == std::string_view("content-security-policy").size()) {
            AttrValue content = find_attr(out, pos, tag_end, "content");
            if (content.begin != std::string::npos) {
                std::string value = out.substr(content.begin, content.end - content.begin);
                auto ds = parse_policy(value);
                add_sources(ds, "connect-src", sources);
                std::string joined = join_policy(ds);
                if (!value.empty() && value.back() == ';') joined += ';';
                out.replace(content.begin, content.end - content.begin, joined);
                tag_end = out.find('>', pos);
            }
        }
        pos = tag_end;
    }
    return out;
}

}  // namespace corvid::lib

namespace corvid::lib {

SecuredDocument secure_document(std::string document, std::string_view configured_policy,
                                std::span<const std::string_view> inline_script_hashes,
                                std::span<const std::string_view> global_script_hashes,
                                const std::optional<std::string>& aggregator_url) {
    PolicyAdditions add;
    add.script_nonces = replace_nonce_markers(document, script_nonce_marker);
    add.style_nonces = replace_nonce_markers(document, style_nonce_marker);
    for (auto h : inline_script_hashes) add.script_hashes.emplace_back(h);
    for (auto h : global_script_hashes) add.script_hashes.emplace_back(h);
    if (aggregator_url) add.connect_sources = aggregator_connect_sources(*aggregator_url);
    std::string policy = extend_policy(configured_policy, add);
    if (!add.connect_sources.empty()) document = add_connect_sources_to_meta(document, add.connect_sources);
    return {std::move(policy), std::move(document)};
}

}  // namespace corvid::lib
