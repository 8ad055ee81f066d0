/*
 * Gives the fixed label for each injection target; a value outside the named cases falls back to
 * "Header".
 */
#include "morvane/schema/auth_inject.hpp"

namespace morvane::schema {

std::string_view display_name(InjectTarget target) {
    switch (target) {
        case InjectTarget::Header: return "Header";
        case InjectTarget::Query: return "Query";
        case InjectTarget::Cookie: return "Cookie";
        case InjectTarget::Body: return "Body";
        case InjectTarget::Variable: return "Variable";
    }
    return "Header";
}

}  // namespace morvane::schema
