#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <tuple>

#include "lib/app_handle.hpp"
#include "lib/call.hpp"
#include "lib/json.hpp"
#include "lib/page_channel.hpp"
#include "lib/runtime.hpp"
#include "lib/state_store.hpp"
#include "morvane/schema/ipc_records.hpp"

namespace morvane::desktop {

// What a command's parameters are fetched from.
struct DispatchEnv {
    StateStore& state;
    AppHandle& app;
    Runtime& runtime;
};

// Reads one argument value from JSON. Records specialise it with their own reader; the
// default goes through the value's nlohmann conversion.
template <class T>
struct ArgReader {
    static Result<T> read(const Json& value) {
        try {
            return value.get<T>();
        } catch (const Json::exception& e) {
            return Error(json_message(e));
        }
    }
    // nlohmann prefixes its messages with "[json.exception.…] ", which says nothing to a user.
    static std::string json_message(const Json::exception& e) {
        std::string_view text = e.what();
        if (auto end = text.find("] "); text.starts_with("[json.exception.") && end != text.npos)
            text.remove_prefix(end + 2);
        return std::string(text);
    }
};

// Document records and lists of them read with their own readers, so that a refusal gives
// the document's message; they read the payload's value in place.
template <class T>
    requires schema::RecordArg<T>
struct ArgReader<T> {
    static Result<T> read(const Json& value) { return schema::read_json<T>(value); }
};

template <class T>
    requires schema::Enumeration<T>
struct ArgReader<T> {
    static Result<T> read(const Json& value) { return schema::read_json<T>(value); }
};

// A port or other 16-bit count: nlohmann would wrap a larger number silently.
template <>
struct ArgReader<std::uint16_t> {
    static Result<std::uint16_t> read(const Json& value) {
        if (!value.is_number_integer() || value.get<std::int64_t>() < 0 || value.get<std::int64_t>() > 65535)
            return Error("expected an integer from 0 to 65535");
        return static_cast<std::uint16_t>(value.get<std::int64_t>());
    }
};

// A raw JSON value, for commands that take any value.
template <>
struct ArgReader<Json> {
    static Result<Json> read(const Json& value) { return value; }
};

namespace detail {
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

// A parameter read from the payload under its camelCase key. An optional type takes a
// missing key or null as absent; any other type requires the key.
template <class T>
struct Key {
    using value_type = T;
    std::string_view name;

    Result<T> fetch(const DispatchEnv&, const Call& call) const {
        const auto* object = std::get_if<Json>(&call.payload);
        if (!object) return Error(schema::bytes_payload_reason(call.command, name));
        const Json* value = nullptr;
        if (object->is_object())
            if (auto it = object->find(name); it != object->end()) value = &*it;
        if constexpr (detail::is_optional<T>::value) {
            if (!value || value->is_null()) return T{};
            auto inner = ArgReader<typename T::value_type>::read(*value);
            if (!inner) return std::move(inner).error();
            return T(std::move(*inner));
        } else {
            if (!value) return Error(schema::missing_key_reason(call.command, name));
            return ArgReader<T>::read(*value);
        }
    }
};

template <class T>
constexpr Key<T> key(std::string_view name) { return {name}; }

// Several keys of the payload gathered into one struct, read in the order listed. The first
// key that does not read is the one the argument error names, so the group words its own
// error in full.
template <class S, class M>
struct Member {
    std::string_view name;
    M S::*field;
};

template <class S, class M>
constexpr Member<S, M> member(std::string_view name, M S::*field) { return {name, field}; }

template <class S, class... M>
struct KeyGroup {
    using value_type = S;
    static constexpr bool words_own_error = true;
    std::tuple<Member<S, M>...> members;

    Result<S> fetch(const DispatchEnv& env, const Call& call) const {
        S out{};
        std::optional<Error> failure;
        auto one = [&]<class T>(const Member<S, T>& m) {
            if (failure) return;
            auto value = Key<T>{m.name}.fetch(env, call);
            if (value) out.*m.field = std::move(*value);
            else
                failure = Error::format("invalid args `{}` for command `{}`: {}", m.name, call.command,
                                        value.error().message);
        };
        std::apply([&](const auto&... m) { (one(m), ...); }, members);
        if (failure) return *failure;
        return out;
    }
};

template <class S, class... M>
constexpr KeyGroup<S, M...> key_group(Member<S, M>... members) { return {{members...}}; }

// A shared state object, by type; never from the payload.
template <class T>
struct State {
    using value_type = std::reference_wrapper<T>;
    Result<value_type> fetch(const DispatchEnv& env, const Call&) const {
        T* object = env.state.find<T>();
        if (!object) return Error::format("state for type '{}' is not managed", type_name(typeid(T)));
        return std::ref(*object);
    }
};

template <class T>
constexpr State<T> state{};

// The application handle.
struct AppParam {
    using value_type = std::reference_wrapper<AppHandle>;
    Result<value_type> fetch(const DispatchEnv& env, const Call&) const { return std::ref(env.app); }
};
inline constexpr AppParam app_handle{};

// The per-call channel `onEvent`.
struct ChannelParam {
    using value_type = Channel;
    Result<Channel> fetch(const DispatchEnv& env, const Call& call) const { return env.app.open_channel(call, channel_key); }
};
inline constexpr ChannelParam on_event{};

// The same channel for a command that also runs without one: none when the call names none.
struct OptionalChannelParam {
    using value_type = std::optional<Channel>;
    Result<std::optional<Channel>> fetch(const DispatchEnv& env, const Call& call) const {
        const auto* args = std::get_if<Json>(&call.payload);
        const bool named = call.channel || (args && args->is_object() && args->contains(channel_key));
        if (!named) return std::optional<Channel>();
        auto opened = env.app.open_channel(call, channel_key);
        if (!opened) return std::move(opened).error();
        return std::optional<Channel>(std::move(opened).value());
    }
};
inline constexpr OptionalChannelParam optional_on_event{};

// The shared runtime, for commands that hand blocking work to its pool.
struct RuntimeParam {
    using value_type = std::reference_wrapper<Runtime>;
    Result<value_type> fetch(const DispatchEnv& env, const Call&) const { return std::ref(env.runtime); }
};
inline constexpr RuntimeParam runtime_handle{};

// The label of the calling window.
struct WindowParam {
    using value_type = std::string;
    Result<std::string> fetch(const DispatchEnv&, const Call& call) const { return call.window; }
};
inline constexpr WindowParam calling_window{};

// The key a parameter is known by in argument errors.
template <class S>
std::string_view param_key(const S& source) {
    if constexpr (requires { source.name; }) return source.name;
    else if constexpr (std::is_same_v<S, ChannelParam> || std::is_same_v<S, OptionalChannelParam>) return channel_key;
    else return "";
}

}  // namespace morvane::desktop
