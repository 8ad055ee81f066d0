/*
 * Keeps small versioned JSON records, one member to a file. Reading falls back to the caller's
 * `empty` at each check that fails, so callers cannot tell a missing record from a refused one.
 */
#include "lib/data_record.hpp"

#include "morvane/schema/atomic_file.hpp"
#include "morvane/schema/json_text.hpp"
#include "morvane/schema/named_file.hpp"
#include "morvane/schema/project_file.hpp"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;
using schema::Json;

constexpr int data_record_version = 1;

}  // namespace

std::string folder_key(const fs::path& project) {
    auto resolved = schema::resolved_path(project);
    // The fallback works on the text alone and follows no links: /a/b/../c becomes /a/c.
    return resolved ? resolved->string() : fs::absolute(project).lexically_normal().string();
}

Json read_data_record(const fs::path& data_dir, std::string_view name, std::string_view member, Json empty) {
    auto text = schema::read_named_file(data_dir / name, schema::max_document_file_bytes);
    if (!text) return empty;
    auto data = schema::parse_json_text(*text, "");
    // A record without a version counts as 0 and is refused like any other mismatch.
    if (!data || !data->is_object() || data->value("formatVersion", 0) != data_record_version) return empty;
    auto found = data->find(member);
    if (found == data->end() || found->type() != empty.type()) return empty;
    return *found;
}

schema::Result<void> write_data_record(const fs::path& data_dir, std::string_view name, std::string_view member,
                                       Json value) {
    std::error_code ec;
    // The error code keeps this from throwing; the write's result is what the caller sees.
    fs::create_directories(data_dir, ec);
    // Built afresh, so a different member previously stored under this name is lost.
    Json record = {{"formatVersion", data_record_version}};
    record[std::string(member)] = std::move(value);
    // A name that is not UTF-8 is kept in a spelling that no longer matches: it is asked for again.
    const std::string text = record.dump(-1, ' ', false, Json::error_handler_t::replace);
    return schema::write_file_atomic(data_dir / name, text, 0600);
}

}  // namespace morvane::desktop
