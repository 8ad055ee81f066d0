#include "commands/import.hpp"

#include <cstddef>
#include <vector>

#include "commands/import_postman.hpp"
#include "lib/command_table.hpp"
#include "morvane/engine/import/curl.hpp"
#include "morvane/engine/import/har.hpp"
#include "morvane/engine/text.hpp"
#include "morvane/schema/named_file.hpp"
#include "morvane/schema/request.hpp"

namespace morvane::desktop::commands::import {

namespace {

// Recorded archives carry every response body of a session and run larger than documents; the
// parsed tree takes several times the text, which bounds this.
inline constexpr std::size_t max_import_file_bytes = std::size_t{64} << 20;

schema::Json requests_json(const std::vector<schema::Request>& requests) {
    schema::Json list = schema::Json::array();
    for (const auto& request : requests) list.push_back(schema::write_json(request));
    return list;
}

}  // namespace

schema::Result<schema::Json> import_curl(const std::string& input) {
    auto requests = engine::import::parse_curl(input);
    if (!requests) return requests.error().to_error();
    return requests_json(*requests);
}

schema::Result<schema::Json> import_har(const std::string& path) {
    auto text = schema::read_named_file(path, max_import_file_bytes);
    if (text && !engine::is_valid_utf8(*text)) text = schema::Error("stream did not contain valid UTF-8");
    if (!text) return schema::Error::format("reading {}: {}", path, text.error().message);
    auto requests = engine::import::parse_har(*text);
    if (!requests) return requests.error().to_error();
    return requests_json(*requests);
}

void register_commands(CommandTable& table) {
    table.sync("import_curl", import_curl, key<std::string>("input"));
    table.sync("import_har", import_har, key<std::string>("path"));
    table.sync(
        "import_postman",
        [](const std::string& path) -> schema::Result<schema::Json> {
            auto result = import_postman(path);
            if (!result) return result.error();
            return to_json(*result);
        },
        key<std::string>("path"));
}

}  // namespace morvane::desktop::commands::import
