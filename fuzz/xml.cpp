// Response bodies read as XML: the parser, then a walk over every text of the tree.
#include <morvane/engine/xml/xml.hpp>

#include "readers.hpp"

namespace morvane::fuzz::xml_target {

MORVANE_FUZZ_TARGET(xml) {
    auto document = morvane::engine::xml::parse_xml(morvane::fuzz::text_of(data, size));
    if (document) (void)morvane::engine::xml::string_value(document->root());
    return 0;
}

}  // namespace morvane::fuzz::xml_target
