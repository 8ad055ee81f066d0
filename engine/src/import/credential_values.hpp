#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::engine::import::detail {

// A value that reads a variable ({{NAME}}) holds no credential of its own: what it reads is the
// environment's.
bool holds_credential(std::string_view value);

// One credential inside a longer text: where its value stands as written, and the name it is
// filed under.
struct Found {
    std::size_t at = 0;
    std::size_t length = 0;
    std::string name;
};

// The credentials of one value named `name` that starts at `offset` of its text, by
// `is_credential_name` of the name or `credential_spans` of the value.
void value_credentials(std::string_view name, std::string_view value, std::size_t offset, std::vector<Found>& found);

// The credentials of a form or query text (`a=1&b=2`), in order: by the name of each pair or the
// shape of its decoded value, each value as written.
std::vector<Found> form_credentials(std::string_view text);

// The credentials of a JSON text, in order: each string value at any depth by its member's name
// or its shape, its characters between the quotes as written.
std::vector<Found> json_credentials(std::string_view text);

}  // namespace morvane::engine::import::detail
