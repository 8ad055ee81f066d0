/*
 * Reduces a name to ASCII letters, digits, '_' and '-', putting one '-' for each other character.
 */
#include "morvane/schema/slug.hpp"

namespace morvane::schema {

std::string slug(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '_' || c == '-';
        if (kept) {
            out += c;
            continue;
        }
        // Runs are not merged and different names can meet: "a b" and "a.b" both give "a-b", and
        // "a, b" gives "a--b".
        out += '-';
        // A multi-byte UTF-8 character is one character: its continuation bytes add nothing.
        while (i + 1 < name.size() && (static_cast<unsigned char>(name[i + 1]) & 0xC0) == 0x80 &&
               (static_cast<unsigned char>(c) & 0x80))
            ++i;
    }
    return out;
}

}  // namespace morvane::schema
