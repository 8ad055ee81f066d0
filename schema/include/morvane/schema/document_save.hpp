#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "morvane/schema/atomic_file.hpp"
#include "morvane/schema/named_file.hpp"
#include "morvane/schema/result.hpp"

// Guards for saving a document whole over the file that holds it.
namespace morvane::schema {

// "cannot save over {path}: {reason}; fix or move the file first"
Error cannot_save_over(const std::filesystem::path& path, std::string_view reason);

// The text of the file a save would replace, symbolic links followed; none when nothing is
// there. A file that is there but cannot be read, is not a regular file or is larger than a
// document of its kind may be (`max_bytes`) is refused as cannot_save_over. `read_as`, when given,
// takes the file's stamp from before the read, for write_file_atomic to refuse a save over what
// was written since.
Result<std::optional<std::string>> replaced_text(const std::filesystem::path& path, FileStamp* read_as = nullptr,
                                                 std::size_t max_bytes = max_document_file_bytes);

// Refuses to save `size` bytes as `path` when the reader of its kind, bounded at `max_bytes`,
// would refuse the file: "cannot save {path}: it would be {size} bytes, more than the {max_bytes}
// bytes this app reads back of such a file".
Result<void> readable_back(const std::filesystem::path& path, std::size_t size,
                           std::size_t max_bytes = max_document_file_bytes);
// Whether `error` is a refusal of readable_back.
bool past_readable_size(const Error& error);

// The document a save would replace, read from its text with `read` (text to Result<T>); none
// when nothing is there. A file that does not read as T is refused, so a save never destroys
// what this build could not show: a typo, conflict markers, a newer format.
template <class T, class Read>
Result<std::optional<T>> replaced_document(const std::filesystem::path& path, Read&& read,
                                           FileStamp* read_as = nullptr,
                                           std::size_t max_bytes = max_document_file_bytes) {
    auto text = replaced_text(path, read_as, max_bytes);
    if (!text) return std::move(text).error();
    if (!*text) return std::optional<T>();
    Result<T> document = std::forward<Read>(read)(std::as_const(**text));
    if (!document) return cannot_save_over(path, document.error().message);
    return std::optional<T>(std::move(document).value());
}

// The stamp a whole-document save is checked against: `shown`, the stamp of the file as the page
// read it, when the page hands one back, so a version it never showed is not written over; else
// `read_as`, the one this save's own read took.
Result<FileStamp> checked_against(const std::optional<std::string>& shown, const FileStamp& read_as);

// write_file_atomic of a document the app reads back bounded at `max_bytes`: refused before
// anything is written when it would not be readable_back.
Result<void> write_document(const std::filesystem::path& file, std::string_view content, const FileStamp& read_as,
                            std::size_t max_bytes = max_document_file_bytes, FileStamp* written_as = nullptr);

// Writes `content` over `file` atomically, checked against `shown` or else `read_as` as above,
// and only when readable_back within `max_bytes`; answers the stamp (stamp_text) of what it
// wrote, for the page's next save to hand back.
Result<std::string> write_checked(const std::filesystem::path& file, std::string_view content,
                                  const std::optional<std::string>& shown, const FileStamp& read_as,
                                  std::size_t max_bytes = max_document_file_bytes);

// Records whose names slug alike share a file; saving `name` there must not replace `other`.
// Fails with "the file {file} already holds the {noun} \"{other}\"; choose another name".
Result<void> refuse_other_name(const std::filesystem::path& file, std::string_view noun, std::string_view other,
                               std::string_view name);

}  // namespace morvane::schema
