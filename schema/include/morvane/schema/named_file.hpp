#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "morvane/schema/result.hpp"

// Files read because a document names them ($ref targets, descriptor sets, .proto sources,
// script and body files) or because they sit in the project folder. A device, a FIFO or an
// endless file must not hold the reader, so only a regular file up to a bound is read.
namespace morvane::schema {

// Project documents, referenced documents, scripts, .proto sources and key files.
inline constexpr std::size_t max_document_file_bytes = std::size_t{16} << 20;
// A collection holds a whole imported API: a 60,000-request import saves as about 35 MB, and the
// collection of the largest import file (64 MiB) can be larger than the file. Its reader and its
// writer both use this bound.
inline constexpr std::size_t max_collection_file_bytes = std::size_t{256} << 20;
// Compiled descriptor sets bundle every import, so they run larger than one source.
inline constexpr std::size_t max_descriptor_set_bytes = std::size_t{64} << 20;
// Files sent as a request body.
inline constexpr std::size_t max_body_file_bytes = std::size_t{256} << 20;

// The file's bytes. A file that is not regular fails with "{path} is not a regular file",
// one past the bound with "{path} is larger than {N} bytes"; those messages stand alone. An
// error of the system (missing file, no access) is its reason alone, for the caller to frame.
// Opening never waits on a FIFO.
Result<std::string> read_named_file(const std::filesystem::path& path, std::size_t max_bytes);

// The same, none when nothing is there (a dangling link included), for files that may not exist yet.
Result<std::optional<std::string>> read_named_file_if_present(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace morvane::schema
