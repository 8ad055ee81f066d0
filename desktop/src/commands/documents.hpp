#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "morvane/schema/record.hpp"

namespace morvane::desktop::commands {

// Whether the file's extension is exactly "yaml" or "yml"; a name that is only an extension
// (".yaml") is not a document.
bool is_yaml_document(const std::filesystem::path& path);

// The UTF-8 text of every YAML document directly in the folder; unreadable entries and a
// missing folder give nothing.
std::vector<std::string> read_yaml_documents(const std::filesystem::path& folder);

// Every document of the folder that reads as one T, sorted by name in byte order; a file
// that does not read is left out without a message.
template <class T>
std::vector<T> load_documents(const std::filesystem::path& folder) {
    std::vector<T> out;
    for (const std::string& text : read_yaml_documents(folder))
        if (auto document = schema::read_yaml_text<T>(text)) out.push_back(std::move(document).value());
    std::stable_sort(out.begin(), out.end(), [](const T& a, const T& b) { return a.name < b.name; });
    return out;
}

}  // namespace morvane::desktop::commands
