#include "plugins/sql.hpp"

#include <cctype>
#include <filesystem>
#include <system_error>

#include <sqlite3.h>

#include "secrets/data_dir.hpp"
#include "plugins/plugins.hpp"

namespace morvane::desktop::plugins {

using schema::Error;
using schema::Result;

namespace {

constexpr std::string_view scheme = "sqlite:";
// SQLite's own default: a log of this many pages is copied back into the file.
constexpr int checkpoint_pages = 1000;
// Texts kept prepared per connection; past that the kept ones go, as a page that builds its texts
// anew each time would otherwise grow the list without end.
constexpr std::size_t prepared_texts = 64;

Result<void> bind(sqlite3* handle, sqlite3_stmt* stmt, int index, const Json& v) {
    int rc = SQLITE_OK;
    if (v.is_null()) rc = sqlite3_bind_null(stmt, index);
    else if (v.is_boolean()) rc = sqlite3_bind_int(stmt, index, v.get<bool>() ? 1 : 0);
    else if (v.is_number_integer()) rc = sqlite3_bind_int64(stmt, index, v.get<sqlite3_int64>());
    else if (v.is_number()) rc = sqlite3_bind_double(stmt, index, v.get<double>());
    else {
        // Texts as they are; arrays and objects as their JSON text.
        std::string text = v.is_string() ? v.get<std::string>() : v.dump();
        rc = sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return Error(sqlite3_errmsg(handle));
    return {};
}

// SQLite numbers "$N" parameters in the order they first appear, so "$2 ... $1" would take the
// values the wrong way round: "$N" and "?N" take value N, any other parameter its position.
std::size_t value_number(const char* name, int position) {
    if (name && (name[0] == '$' || name[0] == '?') && name[1] >= '1' && name[1] <= '9') {
        std::size_t n = 0;
        const char* c = name + 1;
        for (; *c >= '0' && *c <= '9' && n < 1'000'000; ++c) n = n * 10 + static_cast<std::size_t>(*c - '0');
        if (*c == '\0') return n;
    }
    return static_cast<std::size_t>(position);
}

Json column(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return sqlite3_column_int64(stmt, i);
    case SQLITE_FLOAT: return sqlite3_column_double(stmt, i);
    case SQLITE_TEXT:
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
    case SQLITE_BLOB: {
        const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, i));
        return Json(std::vector<unsigned char>(data, data + sqlite3_column_bytes(stmt, i)));
    }
    default: return nullptr;
    }
}

// Whether the database answers a read: a file that is not a database answers too, with its error
// at the first real statement.
bool readable(sqlite3* handle) {
    int rc = sqlite3_exec(handle, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    return rc != SQLITE_CANTOPEN && rc != SQLITE_READONLY && rc != SQLITE_IOERR;
}

// A path as a file: URI has it: every byte outside the unreserved set and "/" percent-encoded.
std::string encode_uri_path(const std::string& path) {
    std::string out;
    for (const unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

}  // namespace

SqlDatabases::~SqlDatabases() { close(std::nullopt); }

Result<std::string> SqlDatabases::load(const std::string& db) {
    if (!db.starts_with(scheme)) return Error::format("{} is not a database of a supported kind; use sqlite:PATH", db);
    std::lock_guard lock(mutex_);
    if (open_.contains(db)) return db;
    std::filesystem::path file(db.substr(scheme.size()));
    if (file.empty()) return Error::format("{} names no database file", db);
    if (file.is_relative()) {
        auto dir = commands::secrets::DATA_DIR.get();
        if (!dir) return Error("app data dir not initialized");
        file = *dir / file;
    }
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    sqlite3* handle = nullptr;
    // Never through a link: the file it names may be another program's.
    int rc = sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                             nullptr);
    if (rc != SQLITE_OK) {
        std::string message = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
        sqlite3_close(handle);
        return Error::format("cannot open {}: {}", file.string(), message);
    }
    // In a folder that cannot be written, the write-ahead log's index file cannot be made and
    // even a read fails: there the file is opened to be read only, as one nothing else changes.
    if (!readable(handle)) {
        sqlite3_close(handle);
        handle = nullptr;
        char* uri = sqlite3_mprintf("file:%s?immutable=1", encode_uri_path(file.string()).c_str());
        rc = sqlite3_open_v2(uri, &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW, nullptr);
        sqlite3_free(uri);
        if (rc != SQLITE_OK || !readable(handle)) {
            std::string message = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
            sqlite3_close(handle);
            return Error::format("cannot open {}: {}", file.string(), message);
        }
        open_[db] = handle;
        return db;
    }
    sqlite3_busy_timeout(handle, 5000);
    // A write-ahead log commits with one append and no wait for the disk; a crash of the app
    // loses nothing committed, and the file stays whole through a crash of the machine.
    // Where the file system cannot keep a log beside the file, SQLite stays in its own mode.
    sqlite3_exec(handle, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    if (checkpointer_.start()) {
        log_files_[handle] = file.string();
        // Replaces SQLite's own checkpoint, which the commit that fills the log runs and waits for.
        sqlite3_wal_hook(handle, &SqlDatabases::log_grew, this);
    }
    open_[db] = handle;
    return db;
}

int SqlDatabases::log_grew(void* self, sqlite3* handle, const char*, int pages) {
    auto* databases = static_cast<SqlDatabases*>(self);
    // Called as a statement commits, under `mutex_`.
    if (pages >= checkpoint_pages)
        if (auto named = databases->log_files_.find(handle); named != databases->log_files_.end())
            databases->checkpointer_.ask(named->second);
    return SQLITE_OK;
}

SqlDatabases::Checkpointer::~Checkpointer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

bool SqlDatabases::Checkpointer::start() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return true;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void SqlDatabases::Checkpointer::ask(const std::string& file) {
    {
        std::lock_guard lock(mutex_);
        asked_.insert(file);
    }
    wake_.notify_one();
}

void SqlDatabases::Checkpointer::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !asked_.empty(); });
        if (stopping_) return;
        const std::string file = asked_.extract(asked_.begin()).value();
        lock.unlock();
        // A passive checkpoint lets the writer go on appending meanwhile; the log starts over at
        // the next commit once all of it is back in the file.
        sqlite3* own = nullptr;
        // A connection finds the file in log mode only once it has read it.
        if (sqlite3_open_v2(file.c_str(), &own, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) == SQLITE_OK &&
            readable(own))
            sqlite3_wal_checkpoint_v2(own, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        sqlite3_close(own);
        lock.lock();
    }
}

Result<sqlite3*> SqlDatabases::find(const std::string& db) const {
    auto it = open_.find(db);
    if (it == open_.end()) return Error::format("database {} is not loaded", db);
    return it->second;
}

Result<Json> SqlDatabases::run(const std::string& db, const std::string& query, const Json& values, bool rows) {
    std::lock_guard lock(mutex_);
    auto handle = find(db);
    if (!handle) return std::move(handle).error();
    return run_on(*handle, query, values, rows);
}

Result<Json> SqlDatabases::run_on(sqlite3* h, const std::string& query, const Json& values, bool rows) {
    if (const auto known = prepared_.find(h);
        known != prepared_.end() && known->second.size() >= prepared_texts && !known->second.contains(query))
        forget_prepared(h);
    auto& kept = prepared_[h];
    auto& parts = kept[query];
    Json out = Json::array();
    sqlite3_int64 changes = 0;
    std::size_t next = 0;
    // Every statement of the text runs in turn; numbered parameters take the values by position.
    for (std::size_t part = 0; next < query.size(); ++part) {
        if (part == parts.size()) {
            sqlite3_stmt* prepared = nullptr;
            const char* tail = nullptr;
            if (sqlite3_prepare_v3(h, query.c_str() + next, static_cast<int>(query.size() - next),
                                   SQLITE_PREPARE_PERSISTENT, &prepared, &tail) != SQLITE_OK) {
                Error failed(sqlite3_errmsg(h));
                if (parts.empty()) kept.erase(query);
                return failed;
            }
            parts.push_back({prepared, static_cast<std::size_t>(tail - query.c_str())});
        }
        sqlite3_stmt* stmt = parts[part].statement;
        next = parts[part].next;
        if (!stmt) continue;  // white space or a comment
        // Left as new for its next run, without the values, and holding no read of the file.
        std::unique_ptr<sqlite3_stmt, void (*)(sqlite3_stmt*)> reset(stmt, [](sqlite3_stmt* s) {
            sqlite3_reset(s);
            sqlite3_clear_bindings(s);
        });
        int params = sqlite3_bind_parameter_count(stmt);
        for (int i = 1; i <= params; ++i) {
            const std::size_t at = value_number(sqlite3_bind_parameter_name(stmt, i), i);
            const Json& v = values.is_array() && at <= values.size() ? values[at - 1] : Json();
            if (auto bound = bind(h, stmt, i, v); !bound) return bound.error();
        }
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            if (!rows) continue;
            Json row = Json::object();
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) row[sqlite3_column_name(stmt, i)] = column(stmt, i);
            out.push_back(std::move(row));
        }
        if (rc != SQLITE_DONE) return Error(sqlite3_errmsg(h));
        changes += sqlite3_changes64(h);
    }
    if (rows) return out;
    return Json::array({changes, sqlite3_last_insert_rowid(h)});
}

void SqlDatabases::forget_prepared(sqlite3* handle) {
    const auto kept = prepared_.find(handle);
    if (kept == prepared_.end()) return;
    for (auto& [text, parts] : kept->second)
        for (const Prepared& part : parts) sqlite3_finalize(part.statement);
    prepared_.erase(kept);
}

Result<Json> SqlDatabases::batch(const std::string& db, const Json& statements) {
    if (!statements.is_array()) return Error("a batch is a list of {query, values}");
    for (const Json& one : statements)
        if (!one.is_object() || !one.contains("query") || !one["query"].is_string())
            return Error("a batch is a list of {query, values}");
    std::lock_guard lock(mutex_);
    auto handle = find(db);
    if (!handle) return std::move(handle).error();
    sqlite3* h = *handle;
    if (auto begun = run_on(h, "BEGIN IMMEDIATE", Json::array(), false); !begun) return std::move(begun).error();
    Json out = Json::array();
    for (const Json& one : statements) {
        auto done = run_on(h, one["query"].get_ref<const std::string&>(), one.value("values", Json::array()), false);
        if (!done) {
            sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
            return std::move(done).error();
        }
        out.push_back(std::move(*done));
    }
    if (auto committed = run_on(h, "COMMIT", Json::array(), false); !committed) {
        Error failed = std::move(committed).error();
        sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
        return failed;
    }
    return out;
}

Result<Json> SqlDatabases::execute(const std::string& db, const std::string& query, const Json& values) {
    return run(db, query, values, false);
}

Result<Json> SqlDatabases::select(const std::string& db, const std::string& query, const Json& values) {
    return run(db, query, values, true);
}

bool SqlDatabases::close(const std::optional<std::string>& db) {
    std::lock_guard lock(mutex_);
    bool any = false;
    for (auto it = open_.begin(); it != open_.end();) {
        if (db && it->first != *db) {
            ++it;
            continue;
        }
        log_files_.erase(it->second);
        forget_prepared(it->second);
        sqlite3_close_v2(it->second);
        it = open_.erase(it);
        any = true;
    }
    return any;
}

namespace {

class Sql : public Plugin {
public:
    // Each statement waits for the disk, for tens of milliseconds on a busy machine: off the
    // window's thread, the window goes on drawing meanwhile. One queue keeps the calls in order.
    explicit Sql(std::shared_ptr<SqlDatabases> databases) : Plugin("sql"), databases_(std::move(databases)) {
        const auto db = key<std::string>("db");
        const auto query = key<std::string>("query");
        const auto values = key<std::optional<Json>>("values");
        SqlDatabases& open = *databases_;
        commands_.serial("load", queue_, [&open](const std::string& d) { return open.load(d); }, db);
        commands_.serial("execute", queue_, [&open](const std::string& d, const std::string& q, const std::optional<Json>& v) {
            return open.execute(d, q, v.value_or(Json::array()));
        }, db, query, values);
        commands_.serial("select", queue_, [&open](const std::string& d, const std::string& q, const std::optional<Json>& v) {
            return open.select(d, q, v.value_or(Json::array()));
        }, db, query, values);
        commands_.serial("batch", queue_, [&open](const std::string& d, const Json& statements) {
            return open.batch(d, statements);
        }, db, key<Json>("statements"));
        commands_.serial("close", queue_, [&open](const std::optional<std::string>& d) { return open.close(d); },
                         key<std::optional<std::string>>("db"));
    }

private:
    std::shared_ptr<SqlDatabases> databases_;
    SerialQueue queue_;
};

}  // namespace

std::unique_ptr<Plugin> make_sql(std::shared_ptr<SqlDatabases> databases) {
    return std::make_unique<Sql>(std::move(databases));
}

}  // namespace morvane::desktop::plugins
