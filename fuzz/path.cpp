// Paths as users type them into assertions and extractions, read by both grammars.
#include <morvane/engine/path/path_expr.hpp>

#include "readers.hpp"

using namespace morvane::engine::path;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = morvane::fuzz::text_of(data, size);
    for (const auto& parsed : {parse_jsonpath(text), parse_xpath(text)}) {
        if (const auto* error = std::get_if<PathError>(&parsed)) (void)error->display();
    }
    return 0;
}
