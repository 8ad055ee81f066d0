#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace morvane::schema {

enum class LoadWarningKind {
    NewerVersion,   // loaded; saving it will be refused
    UnknownFields,  // keys this build does not model were removed
    Migrated,       // upgraded in memory from an older version
};

// How a file's format version was reconciled with this build's.
struct LoadWarning {
    LoadWarningKind kind;
    std::string message;
    std::uint32_t file_version = 0;
    std::uint32_t current_version = 0;
    std::vector<std::string> unknown_paths;  // UnknownFields only; sorted, no repeats
    bool operator==(const LoadWarning&) const = default;
};

// `file_version` is the version reconciled from: the file's own, or the current one when
// the file declares none that is usable.
template <class T>
struct LoadedDocument {
    T document;
    std::vector<LoadWarning> warnings;
    std::uint32_t file_version = 0;
};

}  // namespace morvane::schema
