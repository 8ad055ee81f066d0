/*
 * Turns a type's mangled name into a readable one, and falls back to the mangled name when that
 * fails.
 */
#include "lib/state_store.hpp"

#include <cstdlib>
#include <cxxabi.h>

namespace morvane::desktop {

std::string type_name(const std::type_info& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : type.name();
    // The demangler allocates its result with malloc; freeing null does nothing.
    std::free(demangled);
    return name;
}

}  // namespace morvane::desktop
