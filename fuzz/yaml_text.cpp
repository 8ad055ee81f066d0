// The YAML text reader: record readers straight from parse events, with positions.
#include <morvane/schema/record.hpp>

#include "readers.hpp"
#include "records.hpp"

namespace morvane::fuzz::yaml_text_target {

MORVANE_FUZZ_TARGET(yaml_text) {
    const std::string_view text = morvane::fuzz::text_of(data, size);
    morvane::fuzz::read_as_each_record([&]<class T>() { (void)morvane::schema::read_yaml_text<T>(text); });
    return 0;
}

}  // namespace morvane::fuzz::yaml_text_target
