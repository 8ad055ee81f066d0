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

}  // namespace morvane::desktop::jq_worker
