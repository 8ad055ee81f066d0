// The one copy of the JSON value that keeps its members' order, its reader and its writer.
#include "morvane/schema/json_instances.hpp"

MORVANE_JSON_VALUE_INSTANCES(, nlohmann::basic_json<nlohmann::ordered_map>)
MORVANE_JSON_READER_INSTANCES(, nlohmann::ordered_json)
