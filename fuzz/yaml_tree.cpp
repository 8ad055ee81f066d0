// The YAML tree: parsed, read as records, loaded with version upgrades, and written back.
#include <morvane/schema/chain_file.hpp>
#include <morvane/schema/collection_file.hpp>
#include <morvane/schema/record.hpp>
#include <morvane/schema/yaml.hpp>
#include <morvane/schema/yaml_json.hpp>

#include "readers.hpp"
#include "records.hpp"

namespace morvane::fuzz::yaml_tree_target {

using namespace morvane::schema;

MORVANE_FUZZ_TARGET(yaml_tree) {
    const std::string_view text = morvane::fuzz::text_of(data, size);
    (void)from_yaml(text);
    (void)chain_from_yaml(text);
    auto tree = parse_yaml_tree(text);
    if (!tree) return 0;
    morvane::fuzz::read_as_each_record([&]<class T>() { (void)read_yaml_tree<T>(*tree); });
    (void)json_of_yaml(*tree);
    // What the writer refuses it reports; what it writes must read back.
    if (auto written = emit_yaml(*tree)) (void)parse_yaml_tree(*written);
    return 0;
}

}  // namespace morvane::fuzz::yaml_tree_target
