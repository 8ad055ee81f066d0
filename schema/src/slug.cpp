#include "morvane/schema/slug.hpp"

namespace morvane::schema {

std::string slug(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '_' || c == '-';
        if (!kept) c = '-';
    }
    return out;
}

}  // namespace morvane::schema
