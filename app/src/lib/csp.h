#pragma once

// The page's content security policy: the configured text, and the policy
// each served HTML document is sent with.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvid::lib {

// Admits the page's own files and connections to any port of this machine.
inline constexpr std::string_view security_policy =
    "default-src 'self'; connect-src 'self' ws://127.0.0.1:* ws://localhost:* http://127.0.0.1:* "
    "http://localhost:*; script-src 'self'; style-src 'self'; font-src 'self' data:; img-src 'self' data:;";

// Markers a document may carry where a fresh nonce belongs (none of our
// documents does today).
inline constexpr std::string_view script_nonce_marker = "__CORVID_SCRIPT_NONCE__";
inline constexpr std::string_view style_nonce_marker = "__CORVID_STYLE_NONCE__";

struct Directive {
    std::string name;
    std::vector<std::string> sources;
};

std::vector<Directive> parse_policy(std::string_view policy);
// Directives joined by "; ", each as its name and sources separated by spaces.
std::string join_policy(const std::vector<Directive>& directives);

// What one served document adds to the configured policy.
struct PolicyAdditions {
    std::vector<std::string> script_nonces;
    std::vector<std::string> script_hashes;
    std::vector<std::string> style_nonces;
    std::vector<std::string> style_hashes;
    std::vector<std::string> connect_sources;
};

// The configured policy with the additions: script-src and style-src get
// 'self' (when missing), then 'nonce-N' per nonce, then the hashes, but only
// when there is a nonce or a hash; connect-src gets the extra sources.
std::string extend_policy(std::string_view configured, const PolicyAdditions& additions);

// Replaces every nonce marker in the document with a fresh random 64-bit
// decimal number and returns the numbers.
std::vector<std::string> replace_nonce_markers(std::string& document, std::string_view marker);

// The connect-src sources for a team aggregator at `url`: its origin in
// both the http(s) and the ws(s) form, "scheme://host:port". Only http and
// https addresses with a plain host name or IPv4 address are used; anything
// else gives no source, so a crafted address cannot add to the policy.
std::vector<std::string> aggregator_connect_sources(std::string_view url);

// Adds the sources to connect-src in the document's own meta policy, when
// it has one. Everything else in the document stays as it is.
std::string add_connect_sources_to_meta(std::string_view document, const std::vector<std::string>& sources);

}  // namespace corvid::lib

namespace corvid::lib {

// One HTML document as it is sent: the header policy and the text.
struct SecuredDocument {
    std::string policy;
    std::string document;
};

// Fills the document's nonce markers, builds its header policy from the
// configured one (its inline-script hashes and the global script hashes in
// script-src) and, when a team aggregator address is given, admits that
// origin in connect-src of both the header and the document's meta policy.
SecuredDocument secure_document(std::string document, std::string_view configured_policy,
                                std::span<const std::string_view> inline_script_hashes,
                                std::span<const std::string_view> global_script_hashes,
                                const std::optional<std::string>& aggregator_url);

}  // namespace corvid::lib
