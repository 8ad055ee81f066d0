/*
 * Turns .proto sources, compiled descriptor sets and server reflection replies into linked
 * protobuf pools, and describes the services in them. Each route ends in link_set, which builds a
 * self-contained Pool from a FileDescriptorSet; for sources, compile first runs protobuf's
 * importer over a SourceChain and flattens the outcome into such a set. GrpcProtocol shares
 * finished pools through cache_, and cache_mutex_ is held for a lookup or a store but not while a
 * pool is built. Pools that came from disk are reused while their files' stamps still match.
 * describe_pool then walks a pool for its methods, templates and HTTP bindings, which write_json
 * lays out.
 */
#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <google/protobuf/compiler/importer.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/json_util.h>

#include <morvane/schema/named_file.hpp>
#include <morvane/schema/project_file.hpp>

#include "protocol/grpc/google_api.hpp"
#include "protocol/grpc/internal.hpp"

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::engine::protocol::grpc {

namespace {

namespace fs = std::filesystem;

// Collects the pool's complaints while a set links.
class PoolErrors final : public pb::DescriptorPool::ErrorCollector {
public:
    // Linking can report several complaints for one file; they are joined with "; " so that
    // link_set can return them as one error text.
    void AddError(const std::string& filename, const std::string& element_name, const pb::Message*, ErrorLocation,
                  const std::string& message) override {
        if (!text.empty()) text += "; ";
        text += element_name.empty() ? fmt::format("{}: {}", filename, message)
                                     : fmt::format("{}: {}: {}", filename, element_name, message);
    }
    std::string text;
};

// Collects the importer's parse and validation errors. An empty text after a failed compile means
// nothing was reported, and compile then falls back on the source tree's last error.
class CompileErrors final : public pb::compiler::MultiFileErrorCollector {
public:
    void AddError(const std::string& filename, int line, int column, const std::string& message) override {
        if (!text.empty()) text += "; ";
        // A negative line means the error concerns the file as a whole, so no position is printed.
        if (line < 0) {
            text += fmt::format("{}: {}", filename, message);
        } else {
            text += fmt::format("{}:{}:{}: {}", filename, line + 1, column + 1, message);
        }
    }
    std::string text;
};

// The compiler's file sources in order: the include root, then the built-in google/api files.
// Records every file read from the root so an edit can be noticed. What the root holds may lead
// anywhere inside the bound, the project folder when there is one.
class SourceChain final : public pb::compiler::SourceTree {
public:
    // The empty virtual prefix maps the root itself, so import names are taken relative to it.
    SourceChain(fs::path root, fs::path bound) : root_(std::move(root)), bound_(std::move(bound)) {
        disk_.MapPath("", root_.string());
    }

    // The caller owns the returned stream. A file in the root wins over a built-in one of the same
    // name, and null tells the importer to try its fallback database, the well-known types, before
    // it reports GetLastErrorMessage.
    pb::io::ZeroCopyInputStream* Open(const std::string& filename) override {
        if (auto* file = open_in_root(filename)) {
            // Only files from the root are recorded, as these are the ones whose stamps decide
            // whether a cached pool is still current; the built-in texts have no file on disk to
            // stamp.
            read_.push_back(root_ / filename);
            return file;
        }
        if (std::optional<std::string_view> text = google_api_file(filename)) {
            // The stream reads the built-in text in place and does not copy it.
            return new pb::io::ArrayInputStream(text->data(), static_cast<int>(text->size()));
        }
        return nullptr;
    }
    std::string GetLastErrorMessage() override { return error_; }
    const std::vector<fs::path>& read() const { return read_; }

private:
    // The bytes of a file and the stream over them, which the importer owns.
    struct OwnedText final : pb::io::ZeroCopyInputStream {
        // The stream points into this object's own string, so `text` has to be declared before
        // `stream`: members are initialised in order of declaration. For the same reason the
        // object must stay where it was built, since moving a short string would move its bytes.
        explicit OwnedText(std::string bytes)
            : text(std::move(bytes)), stream(text.data(), static_cast<int>(text.size())) {}
        bool Next(const void** data, int* size) override { return stream.Next(data, size); }
        void BackUp(int count) override { stream.BackUp(count); }
        bool Skip(int count) override { return stream.Skip(count); }
        int64_t ByteCount() const override { return stream.ByteCount(); }
        std::string text;
        pb::io::ArrayInputStream stream;
    };

    // As the disk tree maps a name, but through the bounded reader: the disk tree's own open
    // waits on a FIFO and reads a device without end.
    pb::io::ZeroCopyInputStream* open_in_root(const std::string& filename) {
        // Reset for each file, so that a refusal of an earlier import is not reported for this
        // one.
        error_ = "File not found.";
        // Checked on the name alone, before the disk is touched. An absolute name or one with a
        // ".." part is refused even where it would lead back into the root.
        if (filename.starts_with('/') || climbs(filename)) {
            error_ = fmt::format("{} is outside the project", filename);
            return nullptr;
        }
        if (!canonical_name(filename)) return disk_.Open(filename);  // the disk tree gives its own refusal
        // A link out of the bound is refused as the project's own files are; links that stay in work.
        auto placed = schema::project_file(bound_, (root_ / filename).string());
        // The refusal is recognised by the end of its message and reworded to show the import name
        // instead of the full path. Should that wording change, the next branch still refuses the
        // file, with project_file's own message.
        if (!placed && placed.error().message.ends_with(" is outside the project")) {
            error_ = fmt::format("{} is outside the project", filename);
            return nullptr;
        }
        if (!placed) {
            error_ = placed.error().message;
            return nullptr;
        }
        const fs::path& path = placed->path;
        std::error_code missing;
        // A missing file is no refusal: the error stays "File not found." and the search goes on
        // to the built-in files and the well-known types.
        if (!fs::exists(path, missing)) return nullptr;
        // The size limit bounds what one import can make the compiler load.
        auto bytes = schema::read_named_file(path, schema::max_document_file_bytes);
        if (!bytes) {
            error_ = bytes.error().message;
            return nullptr;
        }
        return new OwnedText(std::move(*bytes));
    }

    // Compares whole path parts, so "a/../b.proto" climbs while "a..b.proto" does not.
    static bool climbs(std::string_view name) {
        const fs::path path{std::string(name)};
        return std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
    }

    // A name the disk tree maps as given: no absolute path, backslash, empty, "." or ".." part.
    static bool canonical_name(std::string_view name) {
        if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return false;
        // Runs while start <= size, not <, so that a trailing slash yields a last, empty part. For
        // "a/" the parts are "a" and then "" at start 2, which is refused; for "a/b" start goes 0,
        // 2, 4 and the loop ends with the name accepted.
        for (std::size_t start = 0; start <= name.size();) {
            const std::size_t end = std::min(name.find('/', start), name.size());
            const std::string_view part = name.substr(start, end - start);
            if (part.empty() || part == "." || part == "..") return false;
            start = end + 1;
        }
        return true;
    }

    fs::path root_;
    fs::path bound_;
    pb::compiler::DiskSourceTree disk_;
    std::string error_ = "File not found.";
    std::vector<fs::path> read_;
};

// The well-known types (google/protobuf/*.proto) as the linked protobuf library describes them,
// so a machine without the library's headers compiles the files that import them. Nothing else
// that happens to be linked into the program is offered.
class WellKnownTypes final : public pb::DescriptorDatabase {
public:
    bool FindFileByName(const std::string& filename, pb::FileDescriptorProto* output) override {
        // The generated pool holds every descriptor linked into the program, so the prefix is what
        // keeps the others out of reach of a user's import.
        if (!filename.starts_with("google/protobuf/")) return false;
        const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName(filename);
        if (!file) return false;
        file->CopyTo(output);
        return true;
    }
    // Imports are resolved by file name, so lookups by symbol or extension offer nothing.
    bool FindFileContainingSymbol(const std::string&, pb::FileDescriptorProto*) override { return false; }
    bool FindFileContainingExtension(const std::string&, int, pb::FileDescriptorProto*) override { return false; }
};

// Appends a file after everything it imports, each file once. If a imports b and c, and both
// import d, the set becomes d, b, c, a. The recursion ends because a linked file cannot import
// itself, directly or through others.
void add_with_imports(const pb::FileDescriptor* file, std::set<std::string>& seen, pb::FileDescriptorSet& set) {
    if (!seen.insert(file->name()).second) return;
    for (int i = 0; i < file->dependency_count(); ++i) add_with_imports(file->dependency(i), seen, set);
    file->CopyTo(set.add_file());
}

// The entry type protobuf expects of a map field: the field's name in upper camel case, "Entry".
std::string map_entry_name(std::string_view field) {
    // Underscores are dropped and raise the next character: "user_id_map" gives "UserIdMapEntry".
    // Other characters keep their case, so "fooBar" gives "FooBarEntry". A digit after an
    // underscore uses up the raise, so "a_1b" gives "A1bEntry".
    std::string name;
    bool upper = true;
    for (const char c : field) {
        if (c == '_') {
            upper = true;
            continue;
        }
        name.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
        upper = false;
    }
    return name + "Entry";
}

// protobuf.js names a map's entry type after its field ("Metadata" for `metadata`), which
// protobuf refuses: the entry takes the expected name, and the field's reference with it.
void name_map_entries(pb::DescriptorProto& message) {
    // Inner messages first, so map fields at any depth are covered.
    for (pb::DescriptorProto& nested : *message.mutable_nested_type()) name_map_entries(nested);
    for (pb::FieldDescriptorProto& field : *message.mutable_field()) {
        // A map field is encoded as a repeated field of its entry type, so a field with another
        // label cannot be one.
        if (field.label() != pb::FieldDescriptorProto::LABEL_REPEATED) continue;
        const std::string& reference = field.type_name();
        const std::size_t dot = reference.rfind('.');
        // Type references are usually qualified, as in ".pkg.Msg.Metadata"; the entry is nested in
        // this message, so the last part is enough to find it.
        const std::string_view referenced =
            dot == std::string::npos ? std::string_view(reference) : std::string_view(reference).substr(dot + 1);
        for (pb::DescriptorProto& nested : *message.mutable_nested_type()) {
            if (!nested.options().map_entry() || nested.name() != referenced) continue;
            const std::string expected = map_entry_name(field.name());
            if (nested.name() != expected) {
                nested.set_name(expected);
                // Keeps the qualifier and swaps the last part: ".pkg.Msg.Metadata" becomes
                // ".pkg.Msg.MetadataEntry". `referenced` is a view into the field's current type
                // name, so the new name is put together in full before it replaces the old one.
                field.set_type_name(reference.substr(0, reference.size() - referenced.size()) + expected);
            }
            break;
        }
    }
}

// A set whose files may come in any order; every import must be in the set.
std::optional<PoolPtr> link_set(const pb::FileDescriptorSet& set, std::string& error) {
    auto pool = std::make_shared<Pool>();
    for (const auto& given : set.file()) {
        // A copy, since the caller's set is const and the map entries may need renaming before the
        // database sees the file.
        pb::FileDescriptorProto file = given;
        for (pb::DescriptorProto& message : *file.mutable_message_type()) name_map_entries(message);
        if (!pool->database.Add(file)) {
            error = fmt::format("{}: the file is listed twice or conflicts with another file", file.name());
            return std::nullopt;
        }
    }
    PoolErrors errors;
    // The descriptor pool reads from the database next to it in Pool and builds files on demand,
    // so the two must live together. Pool declares the database first, which makes it the last to
    // be destroyed.
    pool->pool = std::make_unique<pb::DescriptorPool>(&pool->database, &errors);
    // Servers built on protobuf.js send files named after their package with no import list,
    // though their types refer to other files of the same set: a type is looked up in the
    // whole set, not only among the file's declared imports. An import the set lacks still fails.
    pool->pool->InternalDontEnforceDependencies();
    // Asking for each file by name is what makes the pool build it, so link errors surface here
    // and not at the first call. Imports are built along the way, whatever their place in the set,
    // and `files` still follows the order of the set.
    for (const auto& file : set.file()) {
        const pb::FileDescriptor* linked = pool->pool->FindFileByName(file.name());
        if (!linked) {
            error = errors.text.empty() ? fmt::format("{}: the file does not link", file.name()) : errors.text;
            return std::nullopt;
        }
        pool->files.push_back(linked);
    }
    // Made last, as it works on the finished pool. Messages it creates depend on it, so a Pool has
    // to outlive every message made from it.
    pool->factory = std::make_unique<pb::DynamicMessageFactory>(pool->pool.get());
    return pool;
}

// Empty input is a valid encoding of a set without files, so it gives an empty pool and not an
// error.
std::optional<PoolPtr> decode_set(std::string_view bytes, std::string& error) {
    pb::FileDescriptorSet set;
    if (!set.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        error = "the bytes do not decode as a FileDescriptorSet";
        return std::nullopt;
    }
    return link_set(set, error);
}

// A linked pool and the files read from disk to build it, which pool_for stamps for its cache.
struct CompiledPool {
    PoolPtr pool;
    std::vector<fs::path> files;
};

// Compiles one file, with its own folder as the include root. The importer's pool depends on
// locals of this function, so its files are copied into a set and linked again into a Pool that
// stands on its own.
EngineResult<CompiledPool> compile(const std::string& path, const std::optional<fs::path>& project) {
    const fs::path given(path);
    fs::path root = given.parent_path();
    // A bare file name has no parent path; its include root is the current directory.
    if (root.empty()) root = ".";
    // A file outside the project (one the user picked) keeps to its own folder.
    fs::path bound = root;
    if (project && schema::project_file(*project, fs::absolute(given).string())) bound = *project;
    const std::string name = given.filename().string();
    std::error_code ignored;
    // Checked up front so that a wrong path gets a message with the path as the user gave it; the
    // importer sees only the file name.
    if (!fs::is_regular_file(given, ignored)) {
        return grpc_error(fmt::format("failed to compile .proto: file '{}' is not in any include path", path));
    }
    SourceChain sources(fs::absolute(root), fs::absolute(bound));
    CompileErrors errors;
    WellKnownTypes well_known;
    // The source tree is asked first and the well-known types only for what it cannot open, so a
    // copy of google/protobuf files in the user's folder takes precedence.
    pb::compiler::SourceTreeDescriptorDatabase database(&sources, &well_known);
    database.RecordErrorsTo(&errors);
    // This collector lets errors found while linking be reported with the line and column of the
    // source, as parse errors are.
    pb::DescriptorPool compiled(&database, database.GetValidationErrorCollector());
    // Makes a missing weak import an error like any other, instead of letting it pass.
    compiled.EnforceWeakDependencies(true);
    const pb::FileDescriptor* file = compiled.FindFileByName(name);
    if (!file) {
        return grpc_error(fmt::format("failed to compile .proto: {}",
                                      errors.text.empty() ? sources.GetLastErrorMessage() : errors.text));
    }
    pb::FileDescriptorSet set;
    std::set<std::string> seen;
    add_with_imports(file, seen, set);
    std::string error;
    std::optional<PoolPtr> pool = link_set(set, error);
    if (!pool) return grpc_error(fmt::format("failed to build descriptor pool: {}", error));
    return CompiledPool{std::move(*pool), sources.read()};
}

// Size and modification time of a file; an edit changes at least one of them.
std::string stamp_of(const fs::path& path) {
    // The error-code overloads keep a vanished file from throwing. It gets the stamp "missing",
    // which differs from any "size:time" stamp, so deleting a file outdates the entry.
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error) return "missing";
    const auto modified = fs::last_write_time(path, error);
    if (error) return "missing";
    return fmt::format("{}:{}", size, modified.time_since_epoch().count());
}

}  // namespace

// One cached pool. It is shared as const and not changed after store, so a reader can use it
// without the lock. Entries made from reflection carry no stamps.
struct GrpcProtocol::CacheEntry {
    PoolPtr pool;
    // The files the pool was built from with their stamps; an entry whose files changed is
    // rebuilt.
    std::vector<std::pair<fs::path, std::string>> stamps;

    bool current() const {
        // Stats each file, so it touches the disk on every call. With no stamps it is true.
        return std::all_of(stamps.begin(), stamps.end(), [](const auto& s) { return stamp_of(s.first) == s.second; });
    }
};

// The prefix keeps equal texts of different kinds apart. The names are indexed by the enum's
// numeric value, so a new or reordered source kind has to be matched in this array.
std::string cache_key(schema::GrpcDescriptorSource kind, std::string_view location) {
    static constexpr std::string_view kinds[] = {"proto", "descriptorSet", "reflection"};
    return fmt::format("{}:{}", kinds[static_cast<int>(kind)], location);
}

// Compiles anew each time, without the cache; pool_for is the cached way.
EngineResult<PoolPtr> compile_pool(const std::string& path, const std::optional<fs::path>& project) {
    auto compiled = compile(path, project);
    if (!compiled) return std::move(compiled).error();
    return std::move(compiled->pool);
}

EngineResult<PoolPtr> pool_from_descriptor_set_bytes(std::string_view bytes) {
    std::string error;
    std::optional<PoolPtr> pool = decode_set(bytes, error);
    if (!pool) return grpc_error(fmt::format("the descriptor set did not assemble into a pool: {}", error));
    return std::move(*pool);
}

// Reads with a size limit. The decode error mentions the tools because a .proto source handed in
// as a descriptor set is an easy mistake.
EngineResult<PoolPtr> pool_from_descriptor_set_file(const std::string& path) {
    schema::Result<std::string> bytes = schema::read_named_file(path, schema::max_descriptor_set_bytes);
    if (!bytes) return grpc_error(fmt::format("cannot read descriptor set {}: {}", path, bytes.error().message));
    std::string error;
    std::optional<PoolPtr> pool = decode_set(*bytes, error);
    if (!pool) {
        return grpc_error(fmt::format("{} is not a valid FileDescriptorSet: {} — it must be a compiled protoset "
                                      "(protoc --descriptor_set_out / buf build -o), not a .proto source file",
                                      path, error));
    }
    return std::move(*pool);
}

// Decodes and links the stored bytes on each call, so callers keep the pool they get.
EngineResult<PoolPtr> Reflected::pool() const {
    std::string error;
    std::optional<PoolPtr> pool = decode_set(descriptor_set, error);
    if (!pool) {
        return grpc_error(
            fmt::format("the server's reflection response did not assemble into a descriptor pool: {}", error));
    }
    return std::move(*pool);
}

// Replaces an entry under the same key. Calls that still hold the old pool keep it alive through
// their own shared pointer.
void GrpcProtocol::store(const std::string& key, std::shared_ptr<const CacheEntry> entry) {
    std::lock_guard lock(cache_mutex_);
    cache_[key] = std::move(entry);
}

// Blocks on the disk and the compiler, so pool_for_call runs it on a blocking thread. Two callers
// that miss together both compile, and the later store stays; either pool is valid. A failure is
// not cached, so the next call tries again.
EngineResult<PoolPtr> GrpcProtocol::pool_for(const std::string& proto_path, const std::optional<fs::path>& project) {
    // The project is part of the key because it sets how far imports may reach: the same file can
    // compile within one project and be refused without it.
    const std::string key = cache_key(schema::GrpcDescriptorSource::Proto, proto_path) + "\n" +
                            (project ? project->string() : std::string());
    {
        std::shared_ptr<const CacheEntry> entry;
        {
            // The lock covers only the copy of the pointer. The stamps are checked after it is
            // released, so slow disks do not hold up other calls.
            std::lock_guard lock(cache_mutex_);
            if (auto found = cache_.find(key); found != cache_.end()) entry = found->second;
        }
        if (entry && entry->current()) return entry->pool;
    }
    auto compiled = compile(proto_path, project);
    if (!compiled) return std::move(compiled).error();
    auto entry = std::make_shared<CacheEntry>();
    entry->pool = compiled->pool;
    for (const fs::path& file : compiled->files) entry->stamps.emplace_back(file, stamp_of(file));
    store(key, entry);
    return std::move(compiled->pool);
}

// The parameters are taken by value because the coroutine suspends and the caller's arguments may
// be gone when it resumes.
boost::asio::awaitable<EngineResult<PoolPtr>> GrpcProtocol::pool_for_call(schema::GrpcCall call, std::string target,
                                                                          schema::TextMap headers,
                                                                          HandlerContext context) {
    hold_runtime_once();
    using Source = schema::GrpcDescriptorSource;
    // A call that names no source is treated as a .proto call.
    switch (call.descriptorSource.value_or(Source::Proto)) {
        case Source::Proto:
            if (!call.protoPath || call.protoPath->empty()) {
                co_return grpc_error("no .proto file specified for the gRPC call");
            }
        {
            // Reading and compiling the sources blocks; it runs on the blocking threads.
            auto threads = shared_blocking_threads();
            // The path and project are copied into the job, while `this` is not: the protocol
            // object has to outlive it. The canceller is ignored, so a cancelled send does not
            // interrupt a compile under way.
            auto compile_there = [this, path = *call.protoPath, project = context.settings.project](Canceller&) {
                return pool_for(path, project);
            };
            co_return co_await run_blocking<EngineResult<PoolPtr>>(*threads, std::move(compile_there));
        }
        case Source::DescriptorSet: {
            if (!call.descriptorSetPath || call.descriptorSetPath->empty()) {
                co_return grpc_error(
                    "descriptorSource is `descriptorSet` but no descriptorSetPath is set — point it at a "
                    "FileDescriptorSet (protoc --descriptor_set_out, buf build -o, or a saved reflection poll)");
            }
            const std::string& path = *call.descriptorSetPath;
            const std::string key = cache_key(Source::DescriptorSet, path);
            std::shared_ptr<const CacheEntry> entry;
            {
                std::lock_guard lock(cache_mutex_);
                if (auto found = cache_.find(key); found != cache_.end()) entry = found->second;
            }
            if (entry && entry->current()) co_return entry->pool;
            auto threads = shared_blocking_threads();
            auto load_there = [this, path, key](Canceller&) -> EngineResult<PoolPtr> {
                // Stamped before the read. If the file is edited in between, the entry holds the
                // older stamp and is rebuilt next time; stamping afterwards would tie the old
                // content to the new stamp.
                const std::string stamp = stamp_of(path);
                auto pool = pool_from_descriptor_set_file(path);
                if (!pool) return std::move(pool).error();
                auto fresh = std::make_shared<CacheEntry>();
                fresh->pool = pool.value();
                fresh->stamps.emplace_back(path, stamp);
                store(key, fresh);
                return std::move(pool).value();
            };
            co_return co_await run_blocking<EngineResult<PoolPtr>>(*threads, std::move(load_there));
        }
        case Source::Reflection: {
            auto normalised = grpc_target(target);
            if (!normalised) co_return std::move(normalised).error();
            const std::string key = cache_key(Source::Reflection, normalised->uri);
            {
                std::lock_guard lock(cache_mutex_);
                // There are no files to compare, so a hit is used as it is. An explicit reflect
                // stores under the same key and so renews it.
                if (auto found = cache_.find(key); found != cache_.end()) co_return found->second->pool;
            }
            auto reflected = co_await reflect_server(normalised.value(), std::move(headers), std::move(context),
                                                     reflection_wait_, header_wait_);
            if (!reflected) co_return std::move(reflected).error();
            auto pool = reflected->pool();
            if (!pool) co_return std::move(pool).error();
            auto fresh = std::make_shared<CacheEntry>();
            fresh->pool = pool.value();
            store(key, fresh);
            co_return std::move(pool).value();
        }
    }
    // Reached only if the enum holds a value outside the three cases; without it the coroutine
    // would end with no result.
    co_return grpc_error("no .proto file specified for the gRPC call");
}

// Asks the server each time without looking in the cache, then stores the pool, so later calls to
// the same target use what was just reflected.
boost::asio::awaitable<EngineResult<GrpcReflection>> GrpcProtocol::reflect(schema::Request request,
                                                                           HandlerContext context) {
    hold_runtime_once();
    auto target = grpc_target(request.url);
    if (!target) co_return std::move(target).error();
    auto reflected = co_await reflect_server(target.value(), request.headers, std::move(context), reflection_wait_,
                                           header_wait_);
    if (!reflected) co_return std::move(reflected).error();
    auto pool = reflected->pool();
    if (!pool) co_return std::move(pool).error();
    auto entry = std::make_shared<CacheEntry>();
    entry->pool = pool.value();
    store(cache_key(schema::GrpcDescriptorSource::Reflection, target->uri), entry);
    // The descriptor set is moved out only now, since reflected->pool() had to decode it first.
    co_return GrpcReflection{describe_pool(pool.value()), std::move(reflected->descriptor_set), reflected->version};
}

namespace {

// Renders a message with no field set as the starting text for a request, and falls back on "{}"
// if it cannot be rendered.
std::string message_template(const Pool& pool, const pb::Descriptor* type) {
    std::unique_ptr<pb::Message> empty = pool.new_message(type);
    auto rendered = render_message(*empty);
    return rendered ? std::move(rendered).value() : std::string("{}");
}

// The first field with this number that is encoded as bytes, which covers strings and nested
// messages alike. The same number with another wire type is passed over.
std::optional<std::string> string_field(const pb::UnknownFieldSet& fields, int number) {
    for (int i = 0; i < fields.field_count(); ++i) {
        const pb::UnknownField& field = fields.field(i);
        if (field.number() == number && field.type() == pb::UnknownField::TYPE_LENGTH_DELIMITED) {
            return field.length_delimited();
        }
    }
    return std::nullopt;
}

std::string reduce_template(std::string_view raw) {
    std::string out;
    bool in_variable = false, dropping = false;
    for (char c : raw) {
        if (!in_variable) {
            out += c;
            if (c == '{') in_variable = true;
        } else if (c == '}') {
            out += c;
            in_variable = dropping = false;
        } else if (c == '=' || dropping) {
            dropping = true;
        } else {
            out += c;
        }
    }
    return out;
}

// Reads one encoded google.api.HttpRule by its field numbers, so no generated class for it is
// needed. A rule without a path pattern gives nothing.
std::optional<HttpBinding> rule_to_binding(const pb::UnknownFieldSet& rule) {
    static constexpr std::pair<int, std::string_view> patterns[] = {
        {2, "GET"}, {3, "PUT"}, {4, "POST"}, {5, "DELETE"}, {6, "PATCH"}};
    HttpBinding binding;
    std::optional<std::string> raw;
    for (const auto& [number, verb] : patterns) {
        if ((raw = string_field(rule, number))) {
            binding.verb = verb;
            // `raw` is assigned on every turn, so going on after a hit would overwrite it with the
            // next miss.
            break;
        }
    }
    if (!raw) {
        // Field 8 is the custom pattern, a nested message with the verb in field 1 and the path in
        // field 2. Both must be present, and the verb is raised to capitals: "head" becomes
        // "HEAD".
        std::optional<std::string> custom = string_field(rule, 8);
        if (!custom) return std::nullopt;
        pb::UnknownFieldSet pattern;
        if (!pattern.ParseFromString(*custom)) return std::nullopt;
        std::optional<std::string> kind = string_field(pattern, 1);
        raw = string_field(pattern, 2);
        if (!kind || !raw) return std::nullopt;
        for (char c : *kind) binding.verb += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    binding.path = reduce_template(*raw);
    // An empty body or response body means the same as none and is left unset.
    if (auto body = string_field(rule, 7); body && !body->empty()) binding.body = std::move(body);
    if (auto response = string_field(rule, 12); response && !response->empty()) binding.responseBody = response;
    return binding;
}

}  // namespace

std::vector<HttpBinding> method_bindings(const pb::MethodDescriptor& method) {
    static constexpr int http_extension = 72295728;
    std::vector<HttpBinding> bindings;
    // Without the extension's definition in this pool, a field with its number is not taken for an
    // HTTP rule.
    if (!method.file()->pool()->FindExtensionByName("google.api.http")) return bindings;
    // The rule lives among the options' unknown fields: the options were read without the
    // extension, which only this pool knows.
    const pb::UnknownFieldSet& unknown = method.options().GetReflection()->GetUnknownFields(method.options());
    std::optional<std::string> rule_bytes = string_field(unknown, http_extension);
    if (!rule_bytes) return bindings;
    pb::UnknownFieldSet rule;
    if (!rule.ParseFromString(*rule_bytes)) return bindings;
    // The main rule comes first and its additional bindings follow in their order. If the main
    // rule has no usable pattern, the additional ones are still read.
    if (auto primary = rule_to_binding(rule)) bindings.push_back(std::move(*primary));
    for (int i = 0; i < rule.field_count(); ++i) {
        const pb::UnknownField& field = rule.field(i);
        // Field 11 holds the additional bindings, each an encoded rule. Bindings nested within
        // those are not followed, and one that does not parse is skipped without losing the rest.
        if (field.number() != 11 || field.type() != pb::UnknownField::TYPE_LENGTH_DELIMITED) continue;
        pb::UnknownFieldSet additional;
        if (!additional.ParseFromString(field.length_delimited())) continue;
        if (auto binding = rule_to_binding(additional)) bindings.push_back(std::move(*binding));
    }
    return bindings;
}

std::vector<GrpcService> describe_pool(const PoolPtr& pool) {
    std::vector<GrpcService> services;
    // Includes services of imported files, not only those of the file the user named. Reflection's
    // own services are left out, as they are not part of the user's API.
    for (const pb::FileDescriptor* file : pool->files) {
        for (int s = 0; s < file->service_count(); ++s) {
            const pb::ServiceDescriptor* service = file->service(s);
            if (is_reflection_service(service->full_name())) continue;
            GrpcService described{service->full_name(), {}};
            for (int m = 0; m < service->method_count(); ++m) {
                const pb::MethodDescriptor* method = service->method(m);
                // Filled by position, so the order here must follow the members of GrpcMethod.
                described.methods.push_back(GrpcMethod{
                    method->name(), method->input_type()->full_name(), method->output_type()->full_name(),
                    method->client_streaming(), method->server_streaming(),
                    message_template(*pool, method->input_type()), method_bindings(*method)});
            }
            services.push_back(std::move(described));
        }
    }
    return services;
}

EngineResult<GrpcDescriptor> describe_proto(const std::string& path, const std::optional<fs::path>& project) {
    auto pool = compile_pool(path, project);
    if (!pool) return std::move(pool).error();
    return GrpcDescriptor{describe_pool(pool.value())};
}

EngineResult<GrpcDescriptor> describe_descriptor_set(const std::string& path) {
    auto pool = pool_from_descriptor_set_file(path);
    if (!pool) return std::move(pool).error();
    return GrpcDescriptor{describe_pool(pool.value())};
}

schema::Json write_json(const HttpBinding& binding) {
    schema::Json out = schema::Json::object();
    out["verb"] = binding.verb;
    out["path"] = binding.path;
    // An absent value is written as null and the key is kept, so readers find the same keys in
    // every binding.
    out["body"] = binding.body ? schema::Json(*binding.body) : schema::Json(nullptr);
    out["responseBody"] = binding.responseBody ? schema::Json(*binding.responseBody) : schema::Json(nullptr);
    return out;
}

// Builds the JSON from the inside out, moving each finished array into its parent. Lists without
// entries are written as empty arrays.
schema::Json write_json(const GrpcDescriptor& descriptor) {
    schema::Json services = schema::Json::array();
    for (const GrpcService& service : descriptor.services) {
        schema::Json methods = schema::Json::array();
        for (const GrpcMethod& method : service.methods) {
            schema::Json http = schema::Json::array();
            for (const HttpBinding& binding : method.http) http.push_back(write_json(binding));
            schema::Json out = schema::Json::object();
            out["name"] = method.name;
            out["inputType"] = method.inputType;
            out["outputType"] = method.outputType;
            out["clientStreaming"] = method.clientStreaming;
            out["serverStreaming"] = method.serverStreaming;
            out["inputTemplate"] = method.inputTemplate;
            out["http"] = std::move(http);
            methods.push_back(std::move(out));
        }
        schema::Json out = schema::Json::object();
        out["name"] = service.name;
        out["methods"] = std::move(methods);
        services.push_back(std::move(out));
    }
    schema::Json out = schema::Json::object();
    out["services"] = std::move(services);
    return out;
}

}  // namespace morvane::engine::protocol::grpc
