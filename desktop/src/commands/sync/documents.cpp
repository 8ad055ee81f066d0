/*
 * Turns the YAML documents of a project folder into JSON for sync, and received JSON back into
 * files. Reading goes from the walk over DOC_KINDS through read_text and read_doc, and fingerprint
 * reduces the value to a short text that can be compared with an earlier one. Writing goes through
 * prepare_document, which picks the file and refuses what must not be replaced;
 * write_document_file then writes at once, replace_document_file only while the file still has the
 * expected fingerprint. Names pass unsafe_name before a write or delete, and a document's path
 * passes stays_inside before its content is read or replaced.
 */
#include "commands/sync/documents.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <stdio.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include <morvane/engine/text.hpp>

#include "commands/sync/siphash.hpp"
#include "morvane/schema/atomic_file.hpp"
#include "morvane/schema/collection_file.hpp"
#include "morvane/schema/document_save.hpp"
#include "morvane/schema/json_writer.hpp"
#include "morvane/schema/named_file.hpp"
#include "morvane/schema/record.hpp"
#include "morvane/schema/slug.hpp"
#include "morvane/schema/yaml.hpp"
#include "morvane/schema/yaml_json.hpp"

namespace morvane::desktop::commands::sync {

namespace fs = std::filesystem;
using schema::Error;

namespace {

// A link to a regular file counts as one, which is why readers check stays_inside afterwards.
// Extensions are compared with case, so "a.YAML" is passed over; "a.b.yaml" has the stem "a.b".
bool document_file(const fs::directory_entry& entry, std::string& stem) {
    std::error_code ec;
    if (!entry.is_regular_file(ec)) return false;
    const fs::path& path = entry.path();
    const std::string extension = path.extension().string();
    if (extension != ".yaml" && extension != ".yml") return false;
    stem = path.stem().string();
    return engine::is_valid_utf8(stem);
}

// Calls `found` with each document file's stem and path, kinds in table order.
template <class Fn>
Result<void> walk(const std::string& workspace_dir, Fn&& found) {
    for (const DocKind& kind : DOC_KINDS) {
        // Dereferenced without a check, as the kind comes from the same table that kind_dir
        // searches.
        const fs::path folder = *kind_dir(workspace_dir, kind.kind);
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) {
            if (!fs::exists(folder, ec)) continue;
        }
        // A path that exists but is no folder gets here as well, so the iterator reports an error
        // instead of the kind passing for empty.
        fs::directory_iterator it(folder, ec);
        if (ec) return Error::format("cannot read {}: {}", folder.string(), ec.message());
        for (const fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) return Error(ec.message());
            std::string stem;
            if (document_file(*it, stem)) found(kind.kind, stem, it->path());
        }
        // A failed increment makes the iterator equal to `end`, so the loop stops and the error is
        // only seen here. Without this check a listing cut short would pass for a whole one.
        if (ec) return Error(ec.message());
    }
    return {};
}

Result<std::string> read_text(std::string_view kind, const fs::path& path) {
    auto bytes = schema::read_named_file(path, max_bytes_of(kind));
    if (!bytes) return bytes.error();
    if (!engine::is_valid_utf8(*bytes)) return Error("not UTF-8");
    return bytes;
}

Result<void> stays_inside(const std::string& workspace_dir, const fs::path& path) {
    return schema::inside_project(workspace_dir, path);
}

}  // namespace

// A kind that is not in the table gets the general bound for document files, not an error.
std::size_t max_bytes_of(std::string_view kind) {
    for (const DocKind& known : DOC_KINDS)
        if (known.kind == kind) return known.max_bytes;
    return schema::max_document_file_bytes;
}

// An empty folder in the table stands for the project folder itself. None means an unknown kind,
// which the writers report as "nothing done" and not as a failure.
std::optional<fs::path> kind_dir(const std::string& workspace_dir, std::string_view kind) {
    for (const DocKind& known : DOC_KINDS)
        if (known.kind == kind) return known.folder.empty() ? fs::path(workspace_dir) : fs::path(workspace_dir) / known.folder;
    return std::nullopt;
}

std::string doc_key(std::string_view kind, std::string_view name) { return fmt::format("{}/{}", kind, name); }

// A collection goes through its typed record and back to JSON, so its value is what the record
// writes, not the YAML as it was laid out. Other kinds are converted directly from the YAML tree.
Result<Json> read_doc(std::string_view kind, std::string_view text) {
    if (kind == "collection") {
        auto collection = schema::from_yaml(text);
        if (!collection) return Error::format("invalid collection: {}", collection.error().message);
        // An exception from writing becomes an Error, the form of failure that callers check for.
        try {
            return schema::write_json(*collection);
        } catch (const std::exception& e) {
            return Error::format("cannot serialize collection: {}", e.what());
        }
    }
    // An empty text parses as a null document, which is no document file.
    auto tree = engine::trim(text).empty() ? Result<schema::YamlValue>(Error("the file is empty"))
                                           : schema::parse_yaml_tree(text);
    if (!tree) return Error::format("invalid {} file: {}", kind, tree.error().message);
    auto value = schema::json_of_yaml(*tree);
    if (!value) return Error::format("invalid {} file: {}", kind, value.error().message);
    return value;
}

// Files that lead outside, cannot be read or do not parse are left out without an error; only a
// folder that cannot be listed fails the call. A document missing here may therefore still have a
// file: on_disk_keys, which goes by names alone, tells the two cases apart.
Result<std::vector<LocalDoc>> local_documents(const std::string& workspace_dir) {
    std::vector<LocalDoc> out;
    auto walked = walk(workspace_dir, [&](std::string_view kind, const std::string& stem, const fs::path& path) {
        // A link out of the project would upload a file that is not the project's.
        if (!stays_inside(workspace_dir, path)) return;
        auto text = read_text(kind, path);
        if (!text) return;
        auto value = read_doc(kind, *text);
        if (!value) return;
        out.push_back({std::string(kind), stem, std::move(*value)});
    });
    if (!walked) return walked.error();
    return out;
}

Result<std::set<std::string>> on_disk_keys(const std::string& workspace_dir) {
    std::set<std::string> out;
    auto walked = walk(workspace_dir, [&](std::string_view kind, const std::string& stem, const fs::path&) {
        out.insert(doc_key(kind, stem));
    });
    if (!walked) return walked.error();
    return out;
}

Result<std::set<std::string>> twin_keys(const std::string& workspace_dir) {
    std::set<std::string> seen, out;
    auto walked = walk(workspace_dir, [&](std::string_view kind, const std::string& stem, const fs::path&) {
        // "users.yaml" and "users.yml" of one kind give the same key; the second insert into
        // `seen` fails, and the key goes to `out`.
        if (std::string key = doc_key(kind, stem); !seen.insert(key).second) out.insert(std::move(key));
    });
    if (!walked) return walked.error();
    return out;
}

// The writer's bytes are the compact dump's; a text that is not UTF-8, which the strict dump
// refuses, gives no text.
std::string compact_json(const Json& value) {
    schema::JsonWriter writer;
    writer.value(value);
    if (writer.replaced()) return {};
    return writer.take();
}

// Hashes the length of the compact JSON followed by the text, and prints 16 hex digits with
// leading zeros. Stored hashes are compared with this text, so a change to the layout or the JSON
// form would make unchanged documents look edited.
std::string fingerprint(const Json& value) {
    const std::string text = compact_json(value);
    std::string message;
    message.reserve(8 + text.size());
    const std::uint64_t length = text.size();
    // Lowest byte first, whatever the machine's own order: a length of 300, 0x12c, gives 2c 01 and
    // six zero bytes.
    for (int i = 0; i < 8; ++i) message += static_cast<char>((length >> (8 * i)) & 0xff);
    message += text;
    return fmt::format("{:016x}", siphash13_zero_key(message));
}

// Looks for the `.yaml` file first and the `.yml` only if there is none. An unset `print` means no
// file or an unknown kind; a file that is there but of no use gets a fixed word as its print and
// the reason in `problem`.
LocalCopy local_copy(const std::string& workspace_dir, std::string_view kind, std::string_view name) {
    LocalCopy out;
    const auto folder = kind_dir(workspace_dir, kind);
    if (!folder) return out;
    std::error_code ec;
    out.file = *folder / (std::string(name) + ".yaml");
    // The link itself is looked at, not its target, so a dangling link counts as a file that is
    // there and not as a free place.
    if (!fs::exists(fs::symlink_status(out.file, ec))) {
        out.file = *folder / (std::string(name) + ".yml");
        if (!fs::exists(fs::symlink_status(out.file, ec))) return out;
    }
    if (auto inside = stays_inside(workspace_dir, out.file); !inside) {
        // Neither this word nor "unparseable" can equal a fingerprint, which has 16 hex digits, so
        // a broken file never seems to match a synced one.
        out.print = "unreadable";
        out.problem = inside.error().message;
        return out;
    }
    auto text = read_text(kind, out.file);
    if (!text) {
        out.print = "unreadable";
        out.problem = text.error().message;
        return out;
    }
    auto value = read_doc(kind, *text);
    if (!value) {
        out.print = "unparseable";
        out.problem = value.error().message;
        return out;
    }
    out.print = fingerprint(*value);
    return out;
}

std::optional<std::string> local_fingerprint(const std::string& workspace_dir, std::string_view kind,
                                             std::string_view name) {
    return local_copy(workspace_dir, kind, name).print;
}

namespace {

// A C0 or C1 control character at `at`, as its code point, or none.
std::optional<unsigned> control_at(std::string_view name, std::size_t at) {
    const auto byte = static_cast<unsigned char>(name[at]);
    if (byte < 0x20 || byte == 0x7f) return byte;
    // In UTF-8 the C1 controls are 0xc2 and a byte from 0x80 to 0x9f, and that second byte equals
    // the code point: c2 85 is U+0085.
    if (byte == 0xc2 && at + 1 < name.size()) {
        const auto next = static_cast<unsigned char>(name[at + 1]);
        if (next >= 0x80 && next <= 0x9f) return next;
    }
    return std::nullopt;
}

// What is wrong with a name, and what a name that syncs is.
struct NameFault {
    std::string_view why;
    std::string_view instead;
};

// The first fault found is the one reported. The checks on dots and separators keep the name a
// single entry of its kind's folder, and the check for an empty name has to come before front()
// and back().
std::optional<NameFault> name_fault(std::string_view name) {
    if (name.empty()) return NameFault{"it is empty", "a name that is not empty"};
    if (name == "." || name == "..") return NameFault{"it names a folder", "a name that is not \".\" or \"..\""};
    // The bound is spelled out in both texts, so a change to max_name_bytes has to be made there
    // too.
    if (name.size() > max_name_bytes) return NameFault{"it is longer than 200 bytes", "a name of 200 bytes at most"};
    if (name.find_first_of("/\\") != std::string_view::npos)
        return NameFault{"it holds a '/' or '\\'", "a name without '/' or '\\'"};
    for (std::size_t at = 0; at < name.size(); ++at)
        if (control_at(name, at))
            return NameFault{"it holds a control character", "a name without tabs, line breaks or other control characters"};
    if (name.front() == ' ' || name.back() == ' ')
        return NameFault{"it starts or ends with a blank", "a name that does not start or end with a blank"};
    return std::nullopt;
}

}  // namespace

std::optional<std::string> unsafe_name(std::string_view name, std::string_view rename) {
    const auto fault = name_fault(name);
    if (!fault) return std::nullopt;
    // Control characters are shown, never written into the message as they are; a long name is cut.
    std::string shown;
    std::size_t at = 0;
    // The cut waits for the end of a character: with 59 bytes shown and "é" next, its first byte
    // makes 60 and the second is still added, for 61 in all.
    const auto continuation = [&] { return (static_cast<unsigned char>(name[at]) & 0xc0) == 0x80; };
    for (; at < name.size() && (shown.size() < 60 || continuation()); ++at) {
        if (const auto code = control_at(name, at)) {
            shown += fmt::format("\\u{:04x}", *code);
            // A C1 control takes two bytes of the name, and the loop itself steps over only one.
            if (*code >= 0x80) ++at;
        } else {
            shown += name[at];
        }
    }
    if (at < name.size()) shown += "\u2026";
    return fmt::format("the document name \"{}\" cannot be a file name here ({}); {} to {}", shown, fault->why, rename,
                       fault->instead);
}

namespace {

// The YAML text of a received document, its file, and the refusal of a file there that does
// not read as its kind. None for a kind sync does not know.
struct PreparedDocument {
    fs::path file;
    std::string text;
};

Result<std::optional<PreparedDocument>> prepare_document(const std::string& workspace_dir, std::string_view kind,
                                                         std::string_view name, const Json& value) {
    const auto folder = kind_dir(workspace_dir, kind);
    if (!folder) return std::optional<PreparedDocument>();
    // Checked before the name becomes part of a path.
    if (auto why = unsafe_name(name)) return Error(*why);
    PreparedDocument out{*folder / (std::string(name) + ".yaml"), {}};
    std::error_code ec;
    // The file sync reads is the one it replaces: a new `.yaml` beside a `.yml` would leave the
    // old copy there, to be pushed back over what was pulled.
    if (const fs::path yml = *folder / (std::string(name) + ".yml");
        !fs::exists(fs::symlink_status(out.file, ec)) && fs::exists(fs::symlink_status(yml, ec)))
        out.file = yml;
    // Comes before the folder is created and the old file is read, so a path that leads outside
    // causes neither.
    if (auto inside = stays_inside(workspace_dir, out.file); !inside) return inside.error();
    fs::create_directories(*folder, ec);
    if (ec) return Error::format("cannot create {}: {}", folder->string(), ec.message());
    if (fs::exists(fs::symlink_status(out.file, ec))) {
        auto current = read_text(kind, out.file);
        if (!current) return schema::cannot_save_over(out.file, current.error().message);
        // The project folder holds other YAML files too (build and tool configurations).
        if (kind == "collection" && !schema::from_yaml(*current))
            return schema::cannot_save_over(out.file, "it is not a collection; it was left as it is");
        if (auto read = read_doc(kind, *current); !read) return schema::cannot_save_over(out.file, read.error().message);
    }
    if (kind == "collection") {
        // The received value has to read as a collection before it can become a file.
        auto collection = schema::read_json<schema::Collection>(value);
        if (!collection) return Error::format("invalid remote collection: {}", collection.error().message);
        auto yaml = schema::to_yaml(*collection);
        if (!yaml) return yaml.error();
        out.text = std::move(*yaml);
    } else {
        auto tree = schema::yaml_of_json(value);
        if (!tree) return tree.error();
        auto yaml = schema::emit_yaml(*tree);
        if (!yaml) return yaml.error();
        out.text = std::move(*yaml);
    }
    // The bound is the one read_text applies, so a document too large to be read again is refused
    // before it is written.
    if (auto fits = schema::readable_back(out.file, out.text.size(), max_bytes_of(kind)); !fits) return fits.error();
    return std::optional<PreparedDocument>(std::move(out));
}

}  // namespace

// Replaces whatever document is there without comparing fingerprints; replace_document_file is for
// when a local edit must be kept. False means an unknown kind, with nothing written.
Result<bool> write_document_file(const std::string& workspace_dir, std::string_view kind, std::string_view name,
                                 const Json& value) {
    auto prepared = prepare_document(workspace_dir, kind, name, value);
    if (!prepared) return prepared.error();
    if (!*prepared) return false;
    if (auto written = schema::write_file_atomic((*prepared)->file, (*prepared)->text); !written) return written.error();
    return true;
}

namespace {

// A new file beside `target` holding `text`, flushed to disk, with `target`'s mode if it has one.
Result<fs::path> write_beside(const fs::path& target, std::string_view text) {
    // The file is made in the target's folder, as a rename works only within one file system.
    // mkostemp writes the chosen name into this string.
    std::string temp = schema::temporary_pattern(target);
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return Error::format("cannot write {}: {}", target.string(), std::strerror(errno));
    struct stat existing {};
    // mkostemp creates the file for its owner alone, so the mode is set explicitly: that of the
    // file being replaced, or 0644 for a new one.
    const mode_t mode = ::stat(target.c_str(), &existing) == 0 ? existing.st_mode & 07777 : 0644;
    bool done = ::fchmod(fd, mode) == 0;
    for (std::size_t at = 0; done && at < text.size();) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        done = n > 0;
        if (done) at += static_cast<std::size_t>(n);
    }
    // Flushed before the file takes the target's name, so that a crash does not leave the name on
    // content that never reached the disk.
    done = done && ::fsync(fd) == 0;
    // Saved now, because close may change errno.
    const int err = done ? 0 : errno;
    if (::close(fd) != 0 && done) return Error::format("cannot write {}: {}", target.string(), std::strerror(errno));
    if (!done) {
        ::unlink(temp.c_str());
        return Error::format("cannot write {}: {}", target.string(), std::strerror(err));
    }
    return fs::path(temp);
}

// The fingerprint of what the file at `path` holds, as `local_copy` reads a document.
std::optional<std::string> print_of(std::string_view kind, const fs::path& path) {
    // The two words have to be those of local_copy, since the result is compared with an expected
    // print that came from there.
    auto text = read_text(kind, path);
    if (!text) return "unreadable";
    auto value = read_doc(kind, *text);
    if (!value) return "unparseable";
    return fingerprint(*value);
}

enum class Swap { done, refused, unsupported };

// Puts `temp` where `target` is, only if there is nothing there (`none`), else exchanging the two,
// so `temp` then names exactly the file that was replaced.
Swap swap_in(const fs::path& temp, const fs::path& target, bool none) {
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), none ? RENAME_NOREPLACE : RENAME_EXCHANGE) == 0)
        return Swap::done;
    // EEXIST means a file has appeared where none was expected, ENOENT that the file to exchange
    // with is gone: in both cases the target is no longer what the caller saw.
    if (errno == EEXIST || errno == ENOENT) return Swap::refused;
    return Swap::unsupported;
}

}  // namespace

// Replaces a document only while its print equals `expected`, where none stands for no file. The
// print is compared before any work and again once the new copy is on disk, and after an exchange
// the file that came out is checked as well. If the user saves between the second check and the
// swap, the edit ends up under the temporary name, its print differs, and it is renamed back with
// `changed` as the result.
Result<Replaced> replace_document_file(const std::string& workspace_dir, std::string_view kind, std::string_view name,
                                       const Json& value, const std::optional<std::string>& expected,
                                       const std::function<void()>& before_swap) {
    if (local_fingerprint(workspace_dir, kind, name) != expected) return Replaced::changed;
    auto prepared = prepare_document(workspace_dir, kind, name, value);
    if (!prepared) return prepared.error();
    if (!*prepared) return Replaced::unknown_kind;
    // A link inside the project is written through, as every save does.
    auto target = schema::resolved_path((*prepared)->file);
    if (!target) return target.error();
    // Held while the copy has a name: a sweep that holds it then takes that name for a leftover.
    std::optional<schema::FolderLock> folder_lock(std::in_place, target->parent_path());
    auto temp = write_beside(*target, (*prepared)->text);
    if (!temp) return temp.error();
    const auto drop_temp = [&] { ::unlink(temp->c_str()); };
    // Looked at once more with the new copy ready: what remains open is the swap itself.
    if (local_fingerprint(workspace_dir, kind, name) != expected) {
        drop_temp();
        return Replaced::changed;
    }
    // Runs in the gap between the last check and the swap; an empty function is skipped.
    if (before_swap) before_swap();
    switch (swap_in(*temp, *target, !expected)) {
        case Swap::refused:
            drop_temp();
            return Replaced::changed;
        case Swap::unsupported:
            // A file system that cannot exchange two names gets the plain replacement.
            drop_temp();
            // The temporary name the lock covered is gone by now, so it is released before
            // write_file_atomic does its own work in the folder.
            folder_lock.reset();
            if (auto written = schema::write_file_atomic(*target, (*prepared)->text); !written) return written.error();
            return Replaced::written;
        case Swap::done:
            break;
    }
    // An edit saved in the last moment is in what the swap took out: it goes back, and the pull
    // reports the document as changed on both sides.
    if (expected && print_of(kind, *temp) != expected) {
        // Puts the old file back over the new copy. If that fails the temporary file is not
        // deleted, as it holds the user's edit.
        if (::rename(temp->c_str(), target->c_str()) != 0)
            return Error::format("cannot put back {}: {}", target->string(), std::strerror(errno));
        return Replaced::changed;
    }
    // After an exchange the temporary name holds the old document. With nothing expected, the
    // rename used that name up and there is nothing to delete.
    if (expected) drop_temp();
    // The swap itself made durable.
    if (const int folder = ::open(target->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder >= 0) {
        (void)::fsync(folder);
        ::close(folder);
    }
    return Replaced::written;
}

// Clears what interrupted writes left in the kind folders and in `.morvane`. The filters limit
// this to YAML documents and to sync.yaml, which matters because a kind's folder can be the
// project folder itself. Folders that are missing or lead outside are skipped.
void remove_sync_leftovers(const std::string& workspace_dir) {
    const auto document = [](std::string_view name) { return name.ends_with(".yaml") || name.ends_with(".yml"); };
    for (const DocKind& kind : DOC_KINDS) {
        const fs::path folder = *kind_dir(workspace_dir, kind.kind);
        std::error_code ec;
        if (fs::is_directory(folder, ec) && stays_inside(workspace_dir, folder))
            schema::remove_write_leftovers(folder, document);
    }
    const fs::path state = fs::path(workspace_dir) / ".morvane";
    if (std::error_code ec; fs::is_directory(state, ec) && stays_inside(workspace_dir, state))
        schema::remove_write_leftovers(state, [](std::string_view name) { return name == "sync.yaml"; });
}

// Deletes both spellings, since a `.yml` left behind would be read as the document once the
// `.yaml` is gone. A link is removed itself, not its target. False means that there was no file or
// that the kind is unknown.
Result<bool> remove_document_file(const std::string& workspace_dir, std::string_view kind, std::string_view name) {
    const auto folder = kind_dir(workspace_dir, kind);
    if (!folder) return false;
    if (auto why = unsafe_name(name)) return Error(*why);
    bool removed = false;
    for (const char* extension : {".yaml", ".yml"}) {
        const fs::path file = *folder / (std::string(name) + extension);
        if (auto inside = stays_inside(workspace_dir, file); !inside) return inside.error();
        std::error_code ec;
        // A missing file makes remove return false without an error, so only a real failure
        // reaches the message below.
        if (fs::remove(file, ec)) removed = true;
        else if (ec && ec != std::errc::no_such_file_or_directory)
            return Error::format("cannot delete {}: {}", file.string(), ec.message());
    }
    return removed;
}

}  // namespace morvane::desktop::commands::sync
