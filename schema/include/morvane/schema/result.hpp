/*
 * Carries either a value or an error message out of an operation that can fail. Callers test
 * `ok()` first and then read the matching side; the asserts check that order only in builds that
 * keep them.
 */
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace morvane::schema {

// The text is the message the user sees, unchanged.
struct Error {
    std::string message;

    Error() = default;
    explicit Error(std::string text) : message(std::move(text)) {}

    // fmt checks the pattern against the argument types. Ready-made text belongs in the
    // constructor, which leaves braces as they are.
    template <class... Args>
    static Error format(fmt::format_string<Args...> pattern, Args&&... args) {
        return Error(fmt::format(pattern, std::forward<Args>(args)...));
    }

    bool operator==(const Error&) const = default;
};

template <class T>
class [[nodiscard]] Result {
public:
    // Both constructors are implicit, so a function can return a plain value or an Error directly.
    // The index chosen here is what `ok()` reads.
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(state_); }
    const T& value() const& { assert(ok()); return std::get<0>(state_); }
    // Returns a reference into the expiring Result, so store the outcome by value rather than
    // binding a reference to it.
    T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }

    const Error& error() const& { assert(!ok()); return std::get<1>(state_); }
    Error&& error() && { assert(!ok()); return std::get<1>(std::move(state_)); }

    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }

private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    // The flag marks failure, not the text, so an Error with an empty message still counts as one.
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { assert(failed_); return error_; }

private:
    Error error_;
    bool failed_ = false;
};

}  // namespace morvane::schema
