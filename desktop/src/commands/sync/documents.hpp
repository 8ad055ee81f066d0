#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/schema/json.hpp"
#include "morvane/schema/named_file.hpp"
#include "morvane/schema/result.hpp"

// The file layer beneath sync: where each document kind lives in a project folder, how the
// local copies read into JSON values, their fingerprints, and writing back what the cloud sent.
namespace morvane::desktop::commands::sync {

using schema::Json;
using schema::Result;

struct DocKind {
    std::string_view kind;
    std::string_view folder;  // relative to the project folder; empty for the folder itself
    std::size_t max_bytes;    // the bound the app's own reader of the kind has
};

inline constexpr std::array<DocKind, 5> DOC_KINDS = {{
    {"collection", "", schema::max_collection_file_bytes},
    {"chain", ".morvane/chains", schema::max_document_file_bytes},
    {"auth-provider", ".morvane/auth", schema::max_document_file_bytes},
    {"api-provider", ".morvane/providers", schema::max_document_file_bytes},
    {"route-matcher", ".morvane/route-matchers", schema::max_document_file_bytes},
}};

// The bound of the app's own reader of the kind.
std::size_t max_bytes_of(std::string_view kind);

struct LocalDoc {
    std::string kind;
    std::string name;
    Json value;
};

std::optional<std::filesystem::path> kind_dir(const std::string& workspace_dir, std::string_view kind);
std::string doc_key(std::string_view kind, std::string_view name);

Result<Json> read_doc(std::string_view kind, std::string_view text);
Result<std::vector<LocalDoc>> local_documents(const std::string& workspace_dir);
Result<std::set<std::string>> on_disk_keys(const std::string& workspace_dir);
// The keys of documents kept twice, as x.yaml and x.yml.
Result<std::set<std::string>> twin_keys(const std::string& workspace_dir);

// The compact JSON text as this system writes it; empty when the value cannot be written.
std::string compact_json(const Json& value);
std::string fingerprint(const Json& value);
std::optional<std::string> local_fingerprint(const std::string& workspace_dir, std::string_view kind,
                                             std::string_view name);

// The local copy of one document as sync sees it: absent, or a file with its fingerprint (one
// of the markers "unreadable" and "unparseable" when it does not read as its kind, with why).
struct LocalCopy {
    std::optional<std::string> print;
    std::filesystem::path file;
    std::optional<std::string> problem;
};
LocalCopy local_copy(const std::string& workspace_dir, std::string_view kind, std::string_view name);

// Why a name cannot be a document's file stem here, or none. Only what no file stem can safely
// be is refused: empty, "." or "..", a '/' or '\', a control character, a leading or trailing
// blank, more than `max_name_bytes`. Push, pull and every single-document command apply this one
// rule, so what one machine sends another can write. The text ends with what to do: `rename`
// ("rename it", "rename the file"), then "to" and what a name that syncs is.
inline constexpr std::size_t max_name_bytes = 200;
inline constexpr std::string_view rename_it = "rename it";
std::optional<std::string> unsafe_name(std::string_view name, std::string_view rename = rename_it);

// False for a kind sync does not know. Refuses an unsafe name, a folder that leads outside the
// project, and a project-root file that is there but is not a collection.
// A file that is there but does not read as its kind is refused ("cannot save over …"), as
// every whole-document save refuses it.
Result<bool> write_document_file(const std::string& workspace_dir, std::string_view kind, std::string_view name,
                                 const Json& value);

enum class Replaced { written, unknown_kind, changed };
// `write_document_file` for a pull: the file is replaced only while its fingerprint is still
// `expected` (none: no file), looked at again once the new copy is written beside it; what the
// replacement took out is compared too, and an edit found there is put back. Else nothing is
// written and the answer is `changed`. `before_swap` runs right before the replacement (tests
// edit the file there).
Result<Replaced> replace_document_file(const std::string& workspace_dir, std::string_view kind, std::string_view name,
                                       const Json& value, const std::optional<std::string>& expected,
                                       const std::function<void()>& before_swap = {});
// Removes what writes of documents and of the binding, killed before their rename, left in the
// project's document folders and `.morvane/`; a folder that leads out of the project is left alone.
void remove_sync_leftovers(const std::string& workspace_dir);
Result<bool> remove_document_file(const std::string& workspace_dir, std::string_view kind, std::string_view name);

}  // namespace morvane::desktop::commands::sync
