#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "morvane/schema/json.hpp"
#include "morvane/schema/result.hpp"

// The app's own small records in its data folder, each {"formatVersion": 1, MEMBER: VALUE}.
namespace morvane::desktop {

// A project folder's one spelling in these records, whichever link it was opened through.
std::string folder_key(const std::filesystem::path& project);

// The record's member; a missing, unreadable or newer record, or a member of another kind than
// `empty`, reads as `empty`.
schema::Json read_data_record(const std::filesystem::path& data_dir, std::string_view name, std::string_view member,
                              schema::Json empty);

// Written whole and atomically, readable by the user alone. The caller serialises its writes.
schema::Result<void> write_data_record(const std::filesystem::path& data_dir, std::string_view name,
                                       std::string_view member, schema::Json value);

}  // namespace morvane::desktop
