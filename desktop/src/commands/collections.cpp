#include "commands/collections.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lib/command_table.hpp"
#include "morvane/schema/collection_file.hpp"
#include "morvane/schema/ipc_records.hpp"

namespace morvane::desktop::commands::collections {

schema::Result<schema::Collection> read_collection(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    if (in) text << in.rdbuf();
    if (!in || in.bad()) return schema::Error::format("cannot read {}: {}", path, std::strerror(errno));
    auto collection = schema::from_yaml(text.str());
    if (!collection) return schema::Error::format("invalid collection {}: {}", path, collection.error().message);
    return collection;
}

void register_commands(CommandTable& table) {
    table.sync("read_collection", read_collection, key<std::string>("path"));
}

}  // namespace morvane::desktop::commands::collections
