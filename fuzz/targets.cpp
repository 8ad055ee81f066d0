// libFuzzer's entry points for the one executable: the name it was started by picks the target.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "readers.hpp"

namespace morvane::fuzz {
namespace {

// Targets register from static initialisers in several source files, whose order is unspecified. A
// static inside the function is built on first use, so the map exists whichever file registers
// first.
std::map<std::string, Target, std::less<>>& targets() {
    static std::map<std::string, Target, std::less<>> all;
    return all;
}

// Set by LLVMFuzzerInitialize, which libFuzzer calls before the first input.
Target chosen = nullptr;

}  // namespace

// Gives false for a name already taken, and the first target keeps it.
bool add_target(std::string_view name, Target target) {
    return targets().emplace(name, target).second;
}

}  // namespace morvane::fuzz

// "/build/fuzz_kong" is cut to "kong" and looked up. An unknown name lists the known ones and
// exits with 2 before any input runs.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    using morvane::fuzz::targets;
    std::string_view name = *argc > 0 ? (*argv)[0] : "";
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (name.starts_with("fuzz_")) name.remove_prefix(5);
    const auto found = targets().find(name);
    if (found == targets().end()) {
        std::fprintf(stderr, "fuzz: no target is named \"%.*s\"; start this program as fuzz_<target>, one of:",
                     static_cast<int>(name.size()), name.data());
        for (const auto& [known, target] : targets()) std::fprintf(stderr, " %s", known.c_str());
        std::fprintf(stderr, "\n");
        std::exit(2);
    }
    morvane::fuzz::chosen = found->second;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return morvane::fuzz::chosen(data, size);
}
