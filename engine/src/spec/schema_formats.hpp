#pragma once

#include <string_view>

// The `format` values JSON Schema validators check, read as ajv-formats' full set reads them.
namespace morvane::engine::spec::formats {

// Whether a string is of the named format; true for a format that is not checked here (an
// unknown name, and "url" and "regex", whose checks need a JavaScript regular expression engine).
bool string_fits(std::string_view format, std::string_view text);

// Whether a number is of the named number format (int32, int64); true for every other name.
bool number_fits(std::string_view format, double value);

// Whether the named format applies to numbers rather than to strings.
bool is_number_format(std::string_view format);

}  // namespace morvane::engine::spec::formats
