// Paths as users type them into assertions and extractions, read by both grammars.
#include <morvane/engine/path/path_expr.hpp>

#include "readers.hpp"

namespace morvane::fuzz::path_target {

using namespace morvane::engine::path;

MORVANE_FUZZ_TARGET(path) {
    const std::string_view text = morvane::fuzz::text_of(data, size);
    for (const auto& parsed : {parse_jsonpath(text), parse_xpath(text)}) {
        if (const auto* error = std::get_if<PathError>(&parsed)) (void)error->display();
    }
    return 0;
}

}  // namespace morvane::fuzz::path_target
