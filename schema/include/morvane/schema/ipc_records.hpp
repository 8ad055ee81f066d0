#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "morvane/schema/json.hpp"
#include "morvane/schema/record.hpp"
#include "morvane/schema/result.hpp"

// Records as IPC arguments and results: the same keys, presence rules and omissions as in the
// document files. The reader reads the payload's value in place; the payload stays the call's.
namespace morvane::schema {

// What an argument can be read as: a record, or a list of records ("requests").
template <class T>
inline constexpr bool is_record_list = false;
template <Record T>
inline constexpr bool is_record_list<std::vector<T>> = true;
template <class T>
concept RecordArg = Record<T> || is_record_list<T>;

// The reason an argument fails, before the "invalid args" wrapper.
inline std::string bytes_payload_reason(std::string_view command, std::string_view key) {
    return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}
inline std::string missing_key_reason(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}
inline Error invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    return Error::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// `payload` is the call's JSON object, or null for a payload of raw bytes. A payload that is
// not an object has no keys.
template <RecordArg T>
Result<T> read_record_arg(std::string_view command, std::string_view key, const Json* payload) {
    if (!payload) return invalid_args(key, command, bytes_payload_reason(command, key));
    const Json* value = nullptr;
    if (payload->is_object())
        if (auto it = payload->find(key); it != payload->end()) value = &*it;
    if (!value) return invalid_args(key, command, missing_key_reason(command, key));
    auto record = read_json<T>(*value);
    if (!record) return invalid_args(key, command, record.error().message);
    return record;
}

// Absent or null is none; a bytes payload still fails.
template <RecordArg T>
Result<std::optional<T>> read_optional_record_arg(std::string_view command, std::string_view key, const Json* payload) {
    if (!payload) return invalid_args(key, command, bytes_payload_reason(command, key));
    if (!payload->is_object()) return std::optional<T>();
    auto it = payload->find(key);
    if (it == payload->end() || it->is_null()) return std::optional<T>();
    auto record = read_json<T>(*it);
    if (!record) return invalid_args(key, command, record.error().message);
    return std::optional<T>(std::move(*record));
}

// The compact JSON text of a result.
template <RecordArg T>
std::string write_record_result(const T& value) {
    return write_json_text(value);
}

// Lets a JSON value be built from a record (Json(record)), as command results are.
template <Record T>
void to_json(Json& out, const T& value) {
    out = write_json(value);
}

}  // namespace morvane::schema
