#include "morvane/schema/document_save.hpp"

#include "morvane/schema/named_file.hpp"

namespace morvane::schema {

Error cannot_save_over(const std::filesystem::path& path, std::string_view reason) {
    return Error::format("cannot save over {}: {}; fix or move the file first", path.string(), reason);
}

Result<std::optional<std::string>> replaced_text(const std::filesystem::path& path, FileStamp* read_as) {
    if (read_as) *read_as = file_stamp(path);
    // A FIFO would hold the save for ever and a huge file would be read whole: only a regular
    // file within the document bound is read.
    auto text = read_named_file_if_present(path, max_document_file_bytes);
    if (!text) return cannot_save_over(path, text.error().message);
    return text;
}

Result<void> refuse_other_name(const std::filesystem::path& file, std::string_view noun, std::string_view other,
                               std::string_view name) {
    if (other == name) return {};
    return Error::format("the file {} already holds the {} \"{}\"; choose another name", file.filename().string(), noun,
                         other);
}

}  // namespace morvane::schema
