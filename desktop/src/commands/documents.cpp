#include "commands/documents.hpp"

#include <fstream>
#include <sstream>

#include "morvane/engine/text.hpp"

namespace morvane::desktop::commands {

namespace fs = std::filesystem;

bool is_yaml_document(const fs::path& path) {
    const std::string name = path.filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    return ext == "yaml" || ext == "yml";
}

std::vector<std::string> read_yaml_documents(const fs::path& folder) {
    std::vector<std::string> texts;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return texts;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& path = it->path();
        if (!is_yaml_document(path) || !it->is_regular_file(ec)) continue;
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        if (in && engine::is_valid_utf8(text.str())) texts.push_back(std::move(text).str());
    }
    return texts;
}

}  // namespace morvane::desktop::commands
