#pragma once

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "secrets/data_dir.hpp"

namespace morvane::desktop::testing {

// Removes the scratch folders a test made when it ends, whether it passed or failed, and those
// made outside any test when the program ends (also in a program that runs no tests, such as a
// benchmark, where GoogleTest deletes its listeners at exit).
class ScratchRemover final : public ::testing::EmptyTestEventListener {
public:
    ~ScratchRemover() override {
        remove(test_);
        remove(program_);
    }

    static ScratchRemover& instance() {
        // Owned by GoogleTest once appended.
        static ScratchRemover* remover = [] {
            auto* r = new ScratchRemover;
            ::testing::UnitTest::GetInstance()->listeners().Append(r);
            return r;
        }();
        return *remover;
    }

    void keep_until_test_ends(std::filesystem::path folder) {
        std::lock_guard lock(mutex_);
        (::testing::UnitTest::GetInstance()->current_test_info() ? test_ : program_).push_back(std::move(folder));
    }
    void keep_until_program_ends(std::filesystem::path folder) {
        std::lock_guard lock(mutex_);
        program_.push_back(std::move(folder));
    }

    void OnTestEnd(const ::testing::TestInfo&) override { remove(test_); }
    void OnTestProgramEnd(const ::testing::UnitTest&) override {
        remove(test_);
        remove(program_);
    }

private:
    void remove(std::vector<std::filesystem::path>& folders) {
        std::vector<std::filesystem::path> taken;
        {
            std::lock_guard lock(mutex_);
            taken.swap(folders);
        }
        std::error_code ignored;
        for (const auto& folder : taken) std::filesystem::remove_all(folder, ignored);
    }

    std::mutex mutex_;
    std::vector<std::filesystem::path> test_, program_;
};

inline std::filesystem::path make_scratch_folder(const std::string& name) {
    std::string pattern = (std::filesystem::temp_directory_path() / ("morvane-" + name + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a scratch folder");
    return pattern;
}

// A fresh folder under the system's temporary folder, removed when the test ends.
inline std::filesystem::path scratch_dir(const std::string& name) {
    auto folder = make_scratch_folder(name);
    ScratchRemover::instance().keep_until_test_ends(folder);
    return folder;
}

// The process-wide application-data folder can be set once: every test shares one scratch folder.
inline const std::filesystem::path& scratch_data_dir() {
    static const std::filesystem::path dir = [] {
        auto d = make_scratch_folder("data");
        ScratchRemover::instance().keep_until_program_ends(d);
        commands::secrets::DATA_DIR.set(d);
        return d;
    }();
    return dir;
}

}  // namespace morvane::desktop::testing
