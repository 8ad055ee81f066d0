#pragma once

#include <map>
#include <string>

namespace morvane::schema {

// std::less<std::string> compares as unsigned bytes, which is the key order documents are written in.
using TextMap = std::map<std::string, std::string>;

}  // namespace morvane::schema
