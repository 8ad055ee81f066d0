// The JSON record reader, as the page's command arguments reach it.
#include <morvane/schema/json.hpp>
#include <morvane/schema/record.hpp>
#include <morvane/schema/yaml_json.hpp>

#include "readers.hpp"
#include "records.hpp"

namespace morvane::fuzz::json_record_target {

using namespace morvane::schema;

MORVANE_FUZZ_TARGET(json_record) {
    const Json value = Json::parse(morvane::fuzz::text_of(data, size), nullptr, false);
    if (value.is_discarded()) return 0;
    morvane::fuzz::read_as_each_record([&]<class T>() { (void)read_json<T>(value); });
    (void)yaml_of_json(value);
    return 0;
}

}  // namespace morvane::fuzz::json_record_target
