// Selection from response bodies: the first line is the path, the rest the body (JSON or XML).
#include <morvane/engine/path/select.hpp>

#include "readers.hpp"

namespace morvane::fuzz::select_target {

using namespace morvane::engine::path;

MORVANE_FUZZ_TARGET(select) {
    const std::string_view text = morvane::fuzz::text_of(data, size);
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return 0;
    const Selection selection = select_from_body(text.substr(end + 1), text.substr(0, end));
    if (const auto* error = std::get_if<SelectError>(&selection)) (void)error->display();
    return 0;
}

}  // namespace morvane::fuzz::select_target
