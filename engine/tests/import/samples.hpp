/*
 * Finds and reads the sample files, and turns import results into Json that a test can compare in
 * one step.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "morvane/engine/engine_error.hpp"
#include "morvane/engine/import/curl.hpp"
#include "morvane/schema/json.hpp"
#include "morvane/schema/request.hpp"

namespace morvane::engine::import::testing {

// Without the variable the root is empty, and samples() then gives a path relative to the working
// directory, starting at "..".
inline std::filesystem::path source_dir() {
    const char* root = std::getenv("MORVANE_SOURCE_DIR");
    return root ? root : "";
}

// The shared real-world samples beside the repository.
inline std::filesystem::path samples(const char* kind) { return source_dir() / ".." / "shared" / "testdata" / kind; }

// Binary mode keeps the bytes as stored, line ends included. A file that cannot be opened gives an
// empty string and no error.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The requests as the IPC answer writes them, or the error's display text.
inline schema::Json answer(const EngineResult<std::vector<schema::Request>>& requests) {
    if (!requests) return requests.error().display();
    schema::Json out = schema::Json::array();
    for (const auto& request : *requests) out.push_back(schema::write_json(request));
    return out;
}

// Wraps the requests again so that both overloads write them the same way; nothing else of the
// curl import appears in the answer.
inline schema::Json answer(const EngineResult<CurlImport>& imported) {
    if (!imported) return imported.error().display();
    return answer(EngineResult<std::vector<schema::Request>>(imported->requests));
}

}  // namespace morvane::engine::import::testing
