// The YAML text reader: record readers straight from parse events, with positions.
#include <morvane/schema/record.hpp>

#include "readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = morvane::fuzz::text_of(data, size);
    morvane::fuzz::read_as_each_record([&]<class T>() { (void)morvane::schema::read_yaml_text<T>(text); });
    return 0;
}
