#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace fixture {

// A file under schema/tests/data; the empty text when it cannot be read.
inline std::string data_file(const std::string& name) {
    const char* root = std::getenv("MORVANE_SOURCE_DIR");
    std::ifstream in(std::string(root ? root : ".") + "/schema/tests/data/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace fixture
