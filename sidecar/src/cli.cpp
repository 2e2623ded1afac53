/*
 * Parses a verb's flags into a Flags store, checks port text, and converts between a command line
 * and its words. parse_flags walks the arguments once, matching each "--name" or "--name=value"
 * against the FlagSpec list: switches are stored as "1", single-value flags in one map and `many`
 * flags appended to per-name lists. split_command_line applies shell word rules without expansion.
 * join_command_line quotes any word that split_command_line would otherwise change, so the two
 * round-trip.
 */
#include "cli.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>

namespace corvid::sidecar {

std::optional<std::string> Flags::get(std::string_view name) const {
    auto it = values_.find(name);
    // `--db ""` therefore reads as not given, although has("db") still reports it.
    if (it == values_.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

bool Flags::has(std::string_view name) const {
    // Both maps are checked, so a switch stored as "1" and a `many` flag given with zero values
    // each count as present.
    return values_.find(name) != values_.end() || lists_.find(name) != lists_.end();
}

const std::vector<std::string>& Flags::list(std::string_view name) const {
    // A static empty vector lets an absent name return a reference that stays valid.
    static const std::vector<std::string> none;
    auto it = lists_.find(name);
    return it == lists_.end() ? none : it->second;
}

void Flags::add(std::string_view name, std::vector<std::string> values) {
    auto it = lists_.find(name);
    // The list is created only on first use, so a flag given twice appends: `--folders=a b
    // --folders c` yields a, b, c.
    if (it == lists_.end()) it = lists_.emplace(std::string(name), std::vector<std::string>{}).first;
    for (auto& v : values) it->second.push_back(std::move(v));
}

namespace {

// Returns the spec only for "--name" or "--name=..." where name is known; parse_flags uses this to
// end a `many` list, so "-x", "--" or "--weird" become values instead.
const FlagSpec* known_flag(std::string_view arg, const std::vector<FlagSpec>& known) {
    if (arg.size() < 3 || arg.substr(0, 2) != "--") return nullptr;
    std::string_view body = arg.substr(2);
    // With no '=', find returns npos and substr keeps the whole body.
    body = body.substr(0, body.find('='));
    for (const auto& k : known) {
        if (k.name == body) return &k;
    }
    return nullptr;
}

}  // namespace

Result<Flags> parse_flags(const std::vector<std::string>& args, const std::vector<FlagSpec>& known) {
    Flags flags;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // At this point an argument must be a flag; values are consumed only by the branches
        // below, so a bare word or "-x" here is an error.
        if (arg.size() < 3 || arg.substr(0, 2) != "--") {
            return make_error(fmt::format("unexpected argument '{}'", arg));
        }
        std::string_view body = arg.substr(2);
        std::optional<std::string_view> inline_value;
        if (auto eq = body.find('='); eq != std::string_view::npos) {
            // The split is at the first '=', so "--db=a=b" gives db the value "a=b".
            inline_value = body.substr(eq + 1);
            body = body.substr(0, eq);
        }
        const FlagSpec* spec = nullptr;
        for (const auto& k : known) {
            // The loop runs to the end, so if two specs share a name the last one wins.
            if (k.name == body) spec = &k;
        }
        if (spec == nullptr) return make_error(fmt::format("unknown flag '--{}'", body));
        if (!spec->takes_value) {
            if (inline_value) return make_error(fmt::format("flag '--{}' takes no value", body));
            // A repeated switch just sets "1" again.
            flags.set(std::string(body), "1");
            continue;
        }
        if (spec->many) {
            std::vector<std::string> values;
            if (inline_value) values.emplace_back(*inline_value);
            while (i + 1 < args.size() && known_flag(args[i + 1], known) == nullptr) values.push_back(args[++i]);
            flags.add(body, std::move(values));
            continue;
        }
        if (inline_value) {
            flags.set(std::string(body), std::string(*inline_value));
        } else if (i + 1 < args.size()) {
            // The next argument is taken unconditionally, even "" or "--ws-port". set overwrites,
            // so when a flag is given twice the last value wins.
            flags.set(std::string(body), args[++i]);
        } else {
            return make_error(fmt::format("flag '--{}' needs a value", body));
        }
    }
    return flags;
}

Result<unsigned short> parse_port(std::string_view flag, const std::optional<std::string>& text) {
    if (!text) return make_error(fmt::format("--{} is required", flag));
    unsigned value = 0;
    // Parsing into an unsigned rejects a leading '-', and empty text yields an error code.
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    // The end check rejects trailing characters such as "12a"; 0 and anything over 65535 are
    // refused before narrowing to unsigned short.
    if (ec != std::errc() || end != text->data() + text->size() || value == 0 || value > 65535) {
        return make_error(fmt::format("--{} must be a port number from 1 to 65535, not '{}'", flag, *text));
    }
    return static_cast<unsigned short>(value);
}

Result<std::vector<std::string>> split_command_line(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        // Runs of blanks collapse; in_word, not word.size(), decides whether a word ends, so
        // quoted empty words survive.
        if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
            continue;
        }
        // Set before any quote is handled, so `''` alone still yields an empty word: `x""y '' ""`
        // gives "xy", "", "".
        in_word = true;
        if (c == '\\') {
            if (i + 1 >= line.size()) return make_error("the command line ends with a lone backslash");
            // A backslash before a line break joins the lines.
            if (line[i + 1] != '\n') word += line[i + 1];
            // Skips the character just consumed.
            ++i;
        } else if (c == '\'') {
            auto end = line.find('\'', i + 1);
            if (end == std::string_view::npos) return make_error("the command line has an unclosed single quote");
            // Single-quoted text is copied with no escapes, so `'it'\''s'` reads as quote "it",
            // escaped quote, quote "s", giving it's.
            word.append(line.substr(i + 1, end - i - 1));
            i = end;
        } else if (c == '"') {
            size_t j = i + 1;
            for (; j < line.size() && line[j] != '"'; ++j) {
                if (line[j] == '\\' && j + 1 < line.size() &&
                    (line[j + 1] == '"' || line[j + 1] == '\\' || line[j + 1] == '$' || line[j + 1] == '`')) {
                    word += line[++j];
                } else {
                    word += line[j];
                }
            }
            // The scan reached the end of the line without finding the closing double quote.
            if (j >= line.size()) return make_error("the command line has an unclosed double quote");
            i = j;
        } else {
            word += c;
        }
    }
    if (in_word) words.push_back(std::move(word));
    // A line of only blanks gives no words and is refused like an empty one.
    if (words.empty()) return make_error("the command line is empty");
    return words;
}

std::string join_command_line(const std::vector<std::string>& words) {
    // Words made only of these characters need no quoting; an empty word is not plain, so it is
    // written as ''.
    auto plain = [](const std::string& w) {
        if (w.empty()) return false;
        for (unsigned char c : w) {
            if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/' || c == ':' || c == '=' || c == '@' ||
                  c == '+' || c == ',' || c == '%')) {
                return false;
            }
        }
        return true;
    };
    std::string line;
    for (const auto& w : words) {
        if (!line.empty()) line += ' ';
        if (plain(w)) {
            line += w;
            continue;
        }
        // Everything else goes in single quotes, which keep tabs, newlines and any other byte
        // literally; an embedded quote becomes '\'' (close, escaped quote, reopen), so it's is
        // written as 'it'\''s'.
        line += '\'';
        for (char c : w) {
            if (c == '\'') {
                line += "'\\''";
            } else {
                line += c;
            }
        }
        line += '\'';
    }
    return line;
}

}  // namespace corvid::sidecar
