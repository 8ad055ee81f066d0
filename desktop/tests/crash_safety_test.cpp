#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "commands/collections.hpp"
#include "morvane/schema/collection_file.hpp"
#include "support/scratch.hpp"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;

// A collection whose whole content follows from its generation, so a file cut short or
// mixed from two writes cannot pass for any generation.
schema::Collection generation(long n) {
    schema::Collection collection;
    collection.formatVersion = schema::current_collection_version;
    collection.name = "gen " + std::to_string(n);
    const long count = 200 + n % 97;
    for (long i = 0; i < count; ++i) {
        schema::Request request;
        request.name = "request " + std::to_string(i);
        request.url = "http://localhost/" + std::to_string(n) + "/" + std::to_string(i);
        request.headers["X-Generation"] = std::to_string(n);
        collection.requests.push_back(std::move(request));
    }
    return collection;
}

std::string file_contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(CrashSafety, AKilledSaveLeavesTheOldCollectionOrTheNewNeverAMix) {
    const fs::path path = testing::scratch_dir("crash") / "saved.yaml";
    ASSERT_TRUE(commands::collections::write_collection(path.parent_path().string(), "saved.yaml", generation(0)));
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delay_us(0, 40'000);  // about two writes on a disk that syncs
    long last = 0;
    constexpr int rounds = 20;
    for (int round = 1; round <= rounds; ++round) {
        int written[2];
        ASSERT_EQ(::pipe(written), 0);
        const long first = round * 1'000'000L;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(written[0]);
            for (long n = first;; ++n) {
                if (!commands::collections::write_collection(path.parent_path().string(), "saved.yaml", generation(n))) ::_exit(3);
                if (n == first) (void)!::write(written[1], "w", 1);
            }
        }
        ::close(written[1]);
        // Kill at a random moment of the writes that follow the first, which starting up slows.
        char byte = 0;
        const bool started = ::read(written[0], &byte, 1) == 1;
        ::close(written[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(started && WIFSIGNALED(status)) << "the writing child stopped by itself with " << status;

        const std::string text = file_contents(path);
        auto loaded = schema::from_yaml(text);
        ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error().message << "\n" << text.substr(0, 200);
        const long n = std::stol(loaded->name.substr(loaded->name.find(' ') + 1));
        ASSERT_TRUE(*loaded == generation(n)) << "round " << round << " holds a torn " << loaded->name;
        ASSERT_GE(n, std::max(first, last)) << "round " << round << " lost a finished save";
        last = n;
    }
    // The temporary file has a name only between its link and its rename, and what a kill there
    // leaves the next save removes.
    ASSERT_TRUE(commands::collections::write_collection(path.parent_path().string(), "saved.yaml", generation(last + 1)));
    const auto files = std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator());
    EXPECT_EQ(files, 1) << "a killed save left a temporary file behind";
    if (!HasFailure()) fs::remove_all(path.parent_path());
}

}  // namespace
}  // namespace morvane::desktop
