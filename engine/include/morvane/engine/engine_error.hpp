#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <morvane/schema/result.hpp>

namespace morvane::engine {

// The one error of the request engine: the variant says which part failed, the display text
// is what the page shows unchanged.
class EngineError {
public:
    struct Http { std::string message; };
    // Fixed texts built into the program, never owned.
    struct NotImplemented { std::string_view message; };
    struct Pipeline { std::string message; };
    struct Extraction { std::string message; };
    struct Spec { std::string message; };
    struct Import { std::string message; };
    struct Auth { std::string message; };
    struct Body { std::string message; };
    struct Grpc { std::string message; };
    struct Transport { std::string message; };
    struct Script { std::string message; };
    struct Route { std::string message; };
    struct Graphql { std::string message; };
    struct WebSocket { std::string message; };
    struct Mcp { std::string message; };
    struct Timeout { std::string message; };
    struct UnresolvedVariable { std::string name; std::string location; };
    // Code or a secret of a project the user has not trusted on this machine: what was held.
    struct Untrusted { std::string held; };

    using Variant = std::variant<Http, NotImplemented, Pipeline, Extraction, Spec, Import, Auth,
                                 Body, Grpc, Transport, Script, Route, Graphql, WebSocket, Mcp,
                                 Timeout, UnresolvedVariable, Untrusted>;

    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    EngineError(V&& variant) : variant_(std::forward<V>(variant)) {}

    const Variant& variant() const { return variant_; }
    template <class V>
    bool is() const { return std::holds_alternative<V>(variant_); }
    template <class V>
    const V* get_if() const { return std::get_if<V>(&variant_); }

    std::string display() const;
    // For callers that report failures as plain errors, such as the IPC commands.
    schema::Error to_error() const { return schema::Error(display()); }

private:
    Variant variant_;
};

// The hint shown after an unresolved variable, chosen by where the placeholder stood.
std::string_view unresolved_hint(std::string_view location);

// A value or the engine error that prevented it; the engine's counterpart of schema::Result,
// keeping the variant so callers can tell where a failure came from.
template <class T>
class [[nodiscard]] EngineResult {
public:
    EngineResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    EngineResult(EngineError error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const EngineError& error() const& { return std::get<1>(state_); }
    EngineError&& error() && { return std::get<1>(std::move(state_)); }

    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const T& operator*() const& { return value(); }

private:
    std::variant<T, EngineError> state_;
};

}  // namespace morvane::engine
