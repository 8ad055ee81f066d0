#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "secrets/data_dir.hpp"

namespace morvane::desktop::testing {

// A fresh folder under the system's temporary folder, left for inspection after a failure.
inline std::filesystem::path scratch_dir(const std::string& name) {
    std::string pattern = (std::filesystem::temp_directory_path() / ("morvane-" + name + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a scratch folder");
    return pattern;
}

// The process-wide application-data folder can be set once: every test shares one scratch folder.
inline const std::filesystem::path& scratch_data_dir() {
    static const std::filesystem::path dir = [] {
        auto d = scratch_dir("data");
        commands::secrets::DATA_DIR.set(d);
        return d;
    }();
    return dir;
}

}  // namespace morvane::desktop::testing
