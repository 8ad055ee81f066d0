#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/json.hpp"
#include "morvane/schema/result.hpp"

namespace morvane::desktop {
class AppHandle;
class CommandTable;
}  // namespace morvane::desktop

namespace morvane::desktop::commands::skills {

using schema::Result;

// The five skill documents, in the order of writing and hashing: relative path and text.
using SkillFiles = std::vector<std::pair<std::string, std::string>>;
const SkillFiles& skill_files();

std::string without_version(std::string_view text);
std::string with_version(std::string_view text, std::string_view version);
// FNV-1a 64 over path, 0, normalised text, 0 of every file, low 48 bits in hex.
std::string content_version(const SkillFiles& files);
std::string bundled_version();

Result<std::filesystem::path> target_dir(const AppHandle& app, const std::string& target);
Result<std::string> install_skill(AppHandle& app, const std::string& target);
std::string skill_markdown();
Result<Json> skill_status(AppHandle& app, const std::string& target);

void register_commands(CommandTable& table);

}  // namespace morvane::desktop::commands::skills
