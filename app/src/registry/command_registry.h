#pragma once

// The rows of the page's commands, as the modules register them beside
// their bodies: `register_settings(registry)`, `register_forwarding(registry,
// …)` and so on. A row's argument names are given with it; their types,
// and whether each may be left out, come from the handler's parameters:
//
//   registry.add("start_http_proxy", {"upstream", "port"},
//                [state](std::string upstream, std::uint16_t port) -> BodyResult { … });
//
// std::optional<T> is an argument that may be missing or null. A handler
// whose last parameter is an Answer answers later, from any thread (after
// a dialog, say); every other handler answers with what it returns.
//
// A type reads from the call's JSON by an overload
//   T read_arg(json::Reader&, std::type_identity<T>)
// found beside the type (the settings record's is in commands/settings.h).
//
// The dispatcher (lib/dispatch.h) takes the rows over, in its own fixed
// order of the names.

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/result.h"
#include "registry/ipc.h"

namespace corvid::registry {

// A body's outcome: its value as JSON (records keep their field order), or
// an error text.
using BodyResult = Result<nlohmann::ordered_json>;

// The outcome of a command whose success carries no value: null, or the
// error text unchanged.
BodyResult into_ipc_result(const Result<void>& outcome);

// Answers one call; the first answer counts, later ones are ignored. Safe
// from any thread. Copies share the call: when the last one goes without an
// answer, the call is answered "command {name} ended without an answer".
class Answer {
public:
    Answer(std::shared_ptr<Responder> responder, std::string_view name);
    void operator()(BodyResult result) const;
    void reject(std::string error) const { (*this)(make_error(std::move(error))); }

private:
    struct Call;
    std::shared_ptr<Call> call_;
};

// One read argument; empty when an optional one is absent.
using ArgValue = std::any;

// A row's arguments, in its order.
class Args {
public:
    Args() = default;
    explicit Args(std::vector<ArgValue> values) : values_(std::move(values)) {}

    std::size_t size() const { return values_.size(); }
    bool present(std::size_t i) const { return values_.at(i).has_value(); }
    const ArgValue& value(std::size_t i) const { return values_.at(i); }
    // A required argument (or a present optional one).
    template <class T>
    const T& get(std::size_t i) const {
        return std::any_cast<const T&>(values_.at(i));
    }
    // An optional argument: nothing when absent.
    template <class T>
    std::optional<T> maybe(std::size_t i) const {
        if (!present(i)) return std::nullopt;
        return get<T>(i);
    }

private:
    std::vector<ArgValue> values_;
};

struct ArgSpec {
    std::string_view key;   // camelCase member name
    std::type_index type;   // of the value read
    bool optional = false;  // missing or null: absent
    ArgValue (*read)(json::Reader&) = nullptr;
};

// Reads the arguments and answers; any exception it lets out is answered
// by the dispatcher.
using Body = std::function<void(const Args&, Answer)>;

struct CommandRow {
    std::string name;
    std::vector<ArgSpec> args;
    Body body;
};

// Reads a call's arguments by the row's rules. The error is the text the
// page sees: "invalid args `{key}` for command `{name}`: {detail}".
Result<Args> read_args(const CommandRow& row, const IpcPayload& payload);

// The readers of the plain argument types.
inline std::string read_arg(json::Reader& r, std::type_identity<std::string>) { return json::read_string(r); }
inline std::uint16_t read_arg(json::Reader& r, std::type_identity<std::uint16_t>) { return json::read_u16(r); }
inline std::uint32_t read_arg(json::Reader& r, std::type_identity<std::uint32_t>) { return json::read_u32(r); }
inline std::int64_t read_arg(json::Reader& r, std::type_identity<std::int64_t>) { return json::read_i64(r); }
inline bool read_arg(json::Reader& r, std::type_identity<bool>) { return r.read_bool(); }
inline std::vector<std::string> read_arg(json::Reader& r, std::type_identity<std::vector<std::string>>) {
    return json::read_string_list(r);
}
inline nlohmann::json read_arg(json::Reader& r, std::type_identity<nlohmann::json>) { return r.read_any(); }

namespace detail {

template <class T>
struct optional_of {
    using type = T;
    static constexpr bool value = false;
};
template <class T>
struct optional_of<std::optional<T>> {
    using type = T;
    static constexpr bool value = true;
};

template <class P>
using value_of = typename optional_of<std::remove_cvref_t<P>>::type;

template <class P>
ArgValue read_erased(json::Reader& r) {
    return ArgValue(read_arg(r, std::type_identity<value_of<P>>{}));
}

template <class P>
ArgSpec spec_of(std::string_view key) {
    return ArgSpec{key, std::type_index(typeid(value_of<P>)), optional_of<std::remove_cvref_t<P>>::value,
                   &read_erased<P>};
}

template <class P>
std::remove_cvref_t<P> take(const Args& args, std::size_t i) {
    if constexpr (optional_of<std::remove_cvref_t<P>>::value)
        return args.maybe<value_of<P>>(i);
    else
        return args.get<value_of<P>>(i);
}

inline BodyResult to_body_result(BodyResult r) { return r; }
inline BodyResult to_body_result(const Result<void>& r) { return into_ipc_result(r); }
inline BodyResult to_body_result(const Result<nlohmann::json>& r) {
    if (!r) return make_error(r.error());
    return nlohmann::ordered_json(*r);
}

template <class F>
struct signature : signature<decltype(&F::operator())> {};
template <class C, class R, class... P>
struct signature<R (C::*)(P...) const> {
    using result = R;
    using params = std::tuple<P...>;
};
template <class C, class R, class... P>
struct signature<R (C::*)(P...)> : signature<R (C::*)(P...) const> {};
template <class R, class... P>
struct signature<R (*)(P...)> {
    using result = R;
    using params = std::tuple<P...>;
};

template <class Tuple>
struct last_is_answer : std::false_type {};
template <class... P>
requires(sizeof...(P) > 0) struct last_is_answer<std::tuple<P...>>
    : std::is_same<std::remove_cvref_t<std::tuple_element_t<sizeof...(P) - 1, std::tuple<P...>>>, Answer> {
};

template <class Handler, class... P, std::size_t... I>
CommandRow make_row(std::string name, std::initializer_list<std::string_view> keys, Handler handler, bool deferred,
                    std::index_sequence<I...>) {
    if (keys.size() != sizeof...(P)) throw std::logic_error("command " + name + ": names and parameters differ");
    const std::string_view* key = keys.begin();
    CommandRow row{std::move(name), {spec_of<P>(key[I])...}, {}};
    if (deferred) {
        row.body = [handler = std::move(handler)](const Args& args, Answer answer) {
            if constexpr (std::is_invocable_v<const Handler&, P..., Answer>)
                handler(take<P>(args, I)..., std::move(answer));
        };
    } else {
        row.body = [handler = std::move(handler)](const Args& args, Answer answer) {
            if constexpr (std::is_invocable_v<const Handler&, P...>)
                answer(to_body_result(handler(take<P>(args, I)...)));
        };
    }
    return row;
}

template <class Handler, class Tuple, std::size_t... I>
CommandRow make_row_from(std::string name, std::initializer_list<std::string_view> keys, Handler handler, bool deferred,
                         std::index_sequence<I...> seq) {
    return make_row<Handler, std::tuple_element_t<I, Tuple>...>(std::move(name), keys, std::move(handler), deferred,
                                                                seq);
}

}  // namespace detail

class CommandRegistry {
public:
    // A row whose arguments are the handler's parameters, named by `keys`
    // in their order.
    template <class Handler>
    void add(std::string name, std::initializer_list<std::string_view> keys, Handler handler) {
        using params = typename detail::signature<Handler>::params;
        constexpr bool deferred = detail::last_is_answer<params>::value;
        constexpr std::size_t n = std::tuple_size_v<params> - (deferred ? 1 : 0);
        rows_.push_back(detail::make_row_from<Handler, params>(std::move(name), keys, std::move(handler), deferred,
                                                               std::make_index_sequence<n>{}));
    }

    // A row whose body is not in this build: its arguments are read as
    // typed, and the call is answered "{name} is not available in this
    // build".
    template <class... P>
    void add_unavailable(std::string name, std::initializer_list<std::string_view> keys) {
        std::string text = name + " is not available in this build";
        add(std::move(name), keys, [text](std::remove_cvref_t<P>...) -> BodyResult { return make_error(text); });
    }

    const std::vector<CommandRow>& rows() const { return rows_; }
    std::vector<CommandRow> take_rows() { return std::move(rows_); }

private:
    std::vector<CommandRow> rows_;
};

}  // namespace corvid::registry
