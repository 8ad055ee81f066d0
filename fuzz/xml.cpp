// Response bodies read as XML: the parser, then a walk over every text of the tree.
#include <morvane/engine/xml/xml.hpp>

#include "readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto document = morvane::engine::xml::parse_xml(morvane::fuzz::text_of(data, size));
    if (document) (void)morvane::engine::xml::string_value(document->root());
    return 0;
}
