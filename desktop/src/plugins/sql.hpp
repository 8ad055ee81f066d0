#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lib/json.hpp"
#include "morvane/schema/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace morvane::desktop::plugins {

// SQLite databases the page opens as "sqlite:PATH". Values are always bound, never spliced
// into the statement text.
class SqlDatabases {
public:
    ~SqlDatabases();

    // A relative PATH is inside the application-data folder; an absolute one is taken as given.
    schema::Result<std::string> load(const std::string& db);
    // Answers [rows affected, last insert row id].
    schema::Result<Json> execute(const std::string& db, const std::string& query, const Json& values);
    // Answers the rows as objects keyed by column name, in column order.
    schema::Result<Json> select(const std::string& db, const std::string& query, const Json& values);
    // Runs each {query, values} in turn inside one transaction: all or none. Answers
    // [rows affected, last insert row id] for each.
    schema::Result<Json> batch(const std::string& db, const Json& statements);
    // Closes one database, or all without a name; answers whether any was open.
    bool close(const std::optional<std::string>& db);

private:
    schema::Result<sqlite3*> find(const std::string& db) const;
    schema::Result<Json> run(const std::string& db, const std::string& query, const Json& values, bool rows);
    // Called under `mutex_`.
    schema::Result<Json> run_on(sqlite3* handle, const std::string& query, const Json& values, bool rows);
    void forget_prepared(sqlite3* handle);

    std::mutex mutex_;
    std::map<std::string, sqlite3*> open_;
    // Each statement of a text as prepared, with where the next one starts: the page and the sends
    // run the same few texts over and over, and a statement takes longer to prepare than to run.
    struct Prepared {
        sqlite3_stmt* statement;  // none for white space or a comment
        std::size_t next;
    };
    std::map<sqlite3*, std::unordered_map<std::string, std::vector<Prepared>>> prepared_;
    // The file of each connection whose write-ahead log the checkpointer copies back.
    std::map<sqlite3*, std::string> log_files_;
    static int log_grew(void* self, sqlite3* handle, const char* schema, int pages);

    // Copies a write-ahead log back into its database on a thread of its own, through a
    // connection of its own: the copy waits for the disk, and a send's history row must not.
    class Checkpointer {
    public:
        ~Checkpointer();
        // Whether the thread runs (started on first use); without it SQLite checkpoints as it commits.
        bool start();
        void ask(const std::string& file);

    private:
        void run();
        std::mutex mutex_;
        std::condition_variable wake_;
        std::set<std::string> asked_;
        bool stopping_ = false;
        std::thread thread_;
    };
    Checkpointer checkpointer_;
};

// The page's open databases as the commands reach them: a send that writes its own history row
// writes through the connection the page opened.
struct OpenDatabases {
    std::shared_ptr<SqlDatabases> databases;
};

}  // namespace morvane::desktop::plugins
