/*
 * Guards the replacement of a document on disk against lost changes and against texts too large to
 * read back. A caller takes the old text and its stamp from replaced_text, then passes the stamp
 * to write_document or write_checked, which write only if the file still has it. write_checked can
 * instead hold the write to a stamp text handed out earlier, and it returns the new file's stamp
 * text for use in the next save.
 */
#include "morvane/schema/document_save.hpp"

#include "morvane/schema/named_file.hpp"

namespace morvane::schema {

Error cannot_save_over(const std::filesystem::path& path, std::string_view reason) {
    return Error::format("cannot save over {}: {}; fix or move the file first", path.string(), reason);
}

Result<std::optional<std::string>> replaced_text(const std::filesystem::path& path, FileStamp* read_as,
                                                 std::size_t max_bytes) {
    // Stamped before the read: a change made between the two leaves an outdated stamp, so the
    // later write is refused instead of overwriting that change.
    if (read_as) *read_as = file_stamp(path);
    // A FIFO would hold the save for ever and a huge file would be read whole: only a regular
    // file within the document bound is read.
    auto text = read_named_file_if_present(path, max_bytes);
    if (!text) return cannot_save_over(path, text.error().message);
    return text;
}

// A stamp shown earlier wins over the fresh one, so changes made since it was shown are caught
// too; a malformed stamp text is an error.
Result<FileStamp> checked_against(const std::optional<std::string>& shown, const FileStamp& read_as) {
    if (!shown) return read_as;
    return stamp_of_text(*shown);
}

namespace {
constexpr std::string_view past_readable = " bytes this app reads back of such a file";
}  // namespace

Result<void> readable_back(const std::filesystem::path& path, std::size_t size, std::size_t max_bytes) {
    if (size <= max_bytes) return {};
    return Error::format("cannot save {}: it would be {} bytes, more than the {}{}", path.string(), size, max_bytes,
                         past_readable);
}

// Recognizes the error by its wording, so the prefix here must change together with the one in
// readable_back.
bool past_readable_size(const Error& error) {
    return error.message.starts_with("cannot save ") && error.message.ends_with(past_readable);
}

Result<void> write_document(const std::filesystem::path& file, std::string_view content, const FileStamp& read_as,
                            std::size_t max_bytes, FileStamp* written_as) {
    // Comes before any disk work, so an oversized text leaves the old file untouched; a size equal
    // to max_bytes passes.
    if (auto fits = readable_back(file, content.size(), max_bytes); !fits) return fits;
    return write_file_atomic(file, content, 0644, read_as, written_as);
}

Result<std::string> write_checked(const std::filesystem::path& file, std::string_view content,
                                  const std::optional<std::string>& shown, const FileStamp& read_as,
                                  std::size_t max_bytes) {
    auto checked = checked_against(shown, read_as);
    if (!checked) return std::move(checked).error();
    FileStamp written;
    if (auto saved = write_document(file, content, *checked, max_bytes, &written); !saved) return std::move(saved).error();
    return stamp_text(written);
}

Result<void> refuse_other_name(const std::filesystem::path& file, std::string_view noun, std::string_view other,
                               std::string_view name) {
    // The comparison is exact, so names that differ only in case count as different.
    if (other == name) return {};
    return Error::format("the file {} already holds the {} \"{}\"; choose another name", file.filename().string(), noun,
                         other);
}

}  // namespace morvane::schema
