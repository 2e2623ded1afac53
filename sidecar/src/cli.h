#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace corvid::sidecar {

// A flag a verb knows: its name without the dashes and whether it takes a
// value, or every argument up to the next flag the verb knows (`many`).
struct FlagSpec {
    std::string_view name;
    bool takes_value = true;
    bool many = false;
};

// The flags of one command line, after the verb.
class Flags {
public:
    // The flag's value; an empty value counts as absent.
    std::optional<std::string> get(std::string_view name) const;
    bool has(std::string_view name) const;
    void set(std::string name, std::string value) { values_[std::move(name)] = std::move(value); }
    // A `many` flag's values, in order (empty ones kept); none when absent.
    const std::vector<std::string>& list(std::string_view name) const;
    void add(std::string_view name, std::vector<std::string> values);

private:
    std::map<std::string, std::string, std::less<>> values_;
    std::map<std::string, std::vector<std::string>, std::less<>> lists_;
};

// Reads `--flag value` and `--flag=value`. A flag that takes a value always
// consumes the next argument, even "" or one that starts with "-". A `many`
// flag takes every argument up to the next known flag (`--folders a b
// --ws-port 9`), none at all included; given twice, its lists are joined.
// Unknown flags, stray arguments and a missing value are errors.
Result<Flags> parse_flags(const std::vector<std::string>& args, const std::vector<FlagSpec>& known);

// A port number 1..65535 given as decimal text.
Result<unsigned short> parse_port(std::string_view flag, const std::optional<std::string>& text);

}  // namespace corvid::sidecar

namespace corvid::sidecar {

// Splits a command line into words the way a POSIX shell does, without
// running anything through one: blanks separate words; single quotes keep
// everything literally; double quotes keep everything but `\"`, `\\`, `\$`
// and `` \` ``; outside quotes a backslash keeps the next character. No
// variables, globs or other expansion. An unclosed quote is an error.
Result<std::vector<std::string>> split_command_line(std::string_view line);

// The words as one command line that split_command_line reads back as
// them: a word of plain characters as it is, any other in single quotes.
std::string join_command_line(const std::vector<std::string>& words);

}  // namespace corvid::sidecar
