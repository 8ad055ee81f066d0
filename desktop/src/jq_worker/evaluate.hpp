#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The jq interpreter over one input and a list of filters, in the calling process. Only the jq
// worker process and the benchmark call it: a filter may use any amount of memory or stack.
namespace morvane::desktop::jq_worker {

inline constexpr std::size_t max_outputs = 1000;

struct FilterResult {
    std::vector<std::string> outputs;  // each as the interpreter writes it
    bool truncated = false;
    std::optional<std::string> error;
};

struct BatchResult {
    std::optional<std::string> failure;  // the input is not JSON: no filter ran
    std::vector<FilterResult> filters;
};

BatchResult evaluate(std::string_view input, const std::vector<std::string>& filters);

// True when the filter names `$__loc__`, the one global the interpreter's parser gives whatever
// is bound: it is refused as undefined, as every other global variable is.
bool names_location(std::string_view filter);

// Modules are refused before the loader runs: what it answers for a search path tells which
// files exist anywhere the process can look.
inline constexpr std::string_view module_refusal =
    "jq: `import` and `include` are not available — a filter reads only the value it is given";
bool loads_module(std::string_view filter);

}  // namespace morvane::desktop::jq_worker
