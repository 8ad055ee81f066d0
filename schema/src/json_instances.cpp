// The one copy of the JSON value with sorted members, its reader and its writer (see
// json_instances.hpp); the ordered value's compile in a unit of their own, each half a minute.
#include "morvane/schema/json_instances.hpp"

MORVANE_JSON_VALUE_INSTANCES(, nlohmann::basic_json<>)
MORVANE_JSON_READER_INSTANCES(, nlohmann::json)
