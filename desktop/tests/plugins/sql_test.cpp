#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <tuple>
#include <vector>

#include <sqlite3.h>

#include "support/harness.hpp"
#include "support/scratch.hpp"

namespace morvane::desktop {
namespace {

struct SqlTest : ::testing::Test {
    testing::TestApp app;
    std::string db = "sqlite:" + (testing::scratch_dir("sql") / "morvane.db").string();

    Json ok(const char* command, Json args) {
        args["db"] = db;
        auto answer = app(command, args);
        EXPECT_TRUE(answer.reply.ok) << command << ": " << answer.reply.error;
        return answer.reply.value;
    }
};

TEST_F(SqlTest, BindsValuesAndSearchesTheFullTextIndex) {
    ASSERT_EQ(app("plugin:sql|load", {{"db", db}}).reply.value, db);
    ok("plugin:sql|execute", {{"query", "CREATE TABLE runs (id INTEGER PRIMARY KEY, url TEXT, ms REAL, ok INTEGER);"
                                        "CREATE VIRTUAL TABLE runs_fts USING fts5(url);"}});
    const char* insert = "INSERT INTO runs (url, ms, ok) VALUES ($1, $2, $3)";
    // A value that reads as SQL stays a value.
    for (Json row : {Json::array({"https://api.test/users", 12.5, true}),
                     Json::array({"x'); DROP TABLE runs; --", nullptr, false})}) {
        auto done = ok("plugin:sql|execute", {{"query", insert}, {"values", row}});
        EXPECT_EQ(done[0], 1);
    }
    ok("plugin:sql|execute", {{"query", "INSERT INTO runs_fts (rowid, url) SELECT id, url FROM runs"}});

    auto rows = ok("plugin:sql|select", {{"query", "SELECT id, url, ms, ok FROM runs ORDER BY id"}});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].dump(), R"({"id":1,"url":"https://api.test/users","ms":12.5,"ok":1})");
    EXPECT_EQ(rows[1]["url"], "x'); DROP TABLE runs; --");
    EXPECT_EQ(rows[1]["ms"], nullptr);

    auto found = ok("plugin:sql|select", {{"query", "SELECT rowid FROM runs_fts WHERE runs_fts MATCH $1"},
                                          {"values", {"users"}}});
    EXPECT_EQ(found, Json::parse(R"([{"rowid": 1}])"));

    // Numbered parameters take their own value wherever they stand in the text.
    for (const auto& [query, values, expected] : std::vector<std::tuple<const char*, Json, Json>>{
             {"SELECT $2 AS a, $1 AS b", {"one", "two"}, Json::parse(R"([{"a":"two","b":"one"}])")},
             {"SELECT id FROM runs WHERE id NOT IN ($2, $3) LIMIT $1", {1, 2, 3}, Json::parse(R"([{"id":1}])")},
             {"SELECT ?2 AS a, ? AS b", {"one", "two"}, Json::parse(R"([{"a":"two","b":null}])")},
             {"SELECT $1 AS a, $1 AS b", {"same"}, Json::parse(R"([{"a":"same","b":"same"}])")},
         }) {
        EXPECT_EQ(ok("plugin:sql|select", {{"query", query}, {"values", values}}), expected) << query;
    }
}

TEST_F(SqlTest, BatchCommitsEveryStatementOrNone) {
    app("plugin:sql|load", {{"db", db}});
    ok("plugin:sql|execute", {{"query", "CREATE TABLE events (id INTEGER PRIMARY KEY, name TEXT NOT NULL)"}});
    const char* insert = "INSERT INTO events (name) VALUES ($1)";
    auto done = ok("plugin:sql|batch", {{"statements", Json::array({{{"query", insert}, {"values", {"a"}}},
                                                                     {{"query", insert}, {"values", {"b"}}}})}});
    EXPECT_EQ(done, Json::parse("[[1, 1], [1, 2]]"));

    // A failing statement takes the ones before it back with it.
    for (const auto& [statements, error] : std::vector<std::pair<Json, std::string>>{
             {Json::array({{{"query", insert}, {"values", {"c"}}}, {{"query", insert}, {"values", {nullptr}}}}),
              "NOT NULL constraint failed: events.name"},
             {Json::array({{{"query", insert}, {"values", {"c"}}}, {{"query", "INSERT INTO nowhere VALUES (1)"}}}),
              "no such table: nowhere"},
             {Json::array({{{"values", {"c"}}}}), "a batch is a list of {query, values}"},
             {Json::object(), "a batch is a list of {query, values}"},
         }) {
        EXPECT_EQ(app("plugin:sql|batch", {{"db", db}, {"statements", statements}}).reply.error, error) << statements;
    }
    EXPECT_EQ(ok("plugin:sql|select", {{"query", "SELECT name FROM events ORDER BY id"}}),
              Json::parse(R"([{"name":"a"},{"name":"b"}])"));
    // The next batch starts clean after a rolled-back one.
    EXPECT_EQ(ok("plugin:sql|batch", {{"statements", Json::array({{{"query", insert}, {"values", {"d"}}}})}}),
              Json::parse("[[1, 3]]"));
}

TEST_F(SqlTest, CommitsThroughAWriteAheadLog) {
    app("plugin:sql|load", {{"db", db}});
    EXPECT_EQ(ok("plugin:sql|select", {{"query", "PRAGMA journal_mode"}}), Json::parse(R"([{"journal_mode":"wal"}])"));
}

// The log is copied back off the writer's thread; were nothing to copy it, it would grow with
// every commit and the file itself would stay empty.
TEST_F(SqlTest, CopiesAFullWriteAheadLogBackIntoTheFile) {
    ok("plugin:sql|load", {});
    ok("plugin:sql|execute", {{"query", "CREATE TABLE t (b BLOB)"}});
    const std::filesystem::path file = db.substr(std::string_view("sqlite:").size());
    const auto before = std::filesystem::file_size(file);
    ok("plugin:sql|execute",
       {{"query", "INSERT INTO t SELECT randomblob(4000) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                  "FROM c WHERE x < 1500) SELECT x FROM c)"}});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::filesystem::file_size(file) < before + 1500u * 4000u && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(std::filesystem::file_size(file), before + 1500u * 4000u);
    EXPECT_EQ(ok("plugin:sql|select", {{"query", "SELECT count(*) AS n FROM t"}}), Json::parse(R"([{"n":1500}])"));
}

// Statements stay prepared between calls: each run must see the file as it is then, and leave
// nothing of itself behind (a value, an open read, a statement of a closed connection).
TEST_F(SqlTest, AStatementRunAgainSeesWhatChangedSinceItsLastRun) {
    ok("plugin:sql|load", {});
    // The second statement names a table only the first one makes.
    const char* both = "CREATE TABLE IF NOT EXISTS k (v TEXT NOT NULL); INSERT INTO k (v) VALUES ($1)";
    for (const char* value : {"a", "b"}) ok("plugin:sql|execute", {{"query", both}, {"values", {value}}});
    const char* all = "SELECT * FROM k ORDER BY rowid";
    EXPECT_EQ(ok("plugin:sql|select", {{"query", all}}), Json::parse(R"([{"v":"a"},{"v":"b"}])"));
    ok("plugin:sql|execute", {{"query", "ALTER TABLE k ADD COLUMN w INTEGER DEFAULT 7"}});
    EXPECT_EQ(ok("plugin:sql|select", {{"query", all}}), Json::parse(R"([{"v":"a","w":7},{"v":"b","w":7}])"));
    // A run that fails takes the next one no further, and a value bound before is not kept.
    const char* insert = "INSERT INTO k (v) VALUES ($1)";
    EXPECT_EQ(app("plugin:sql|execute", {{"db", db}, {"query", insert}, {"values", {nullptr}}}).reply.error,
              "NOT NULL constraint failed: k.v");
    EXPECT_EQ(ok("plugin:sql|execute", {{"query", insert}, {"values", {"c"}}}), Json::parse("[1, 3]"));
    EXPECT_EQ(app("plugin:sql|execute", {{"db", db}, {"query", insert}}).reply.error, "NOT NULL constraint failed: k.v");
    // Texts past those kept are prepared afresh.
    for (int i = 0; i < 80; ++i) ok("plugin:sql|select", {{"query", fmt::format("SELECT {} AS n", i)}});
    EXPECT_EQ(ok("plugin:sql|select", {{"query", "SELECT count(*) AS n FROM k"}}), Json::parse(R"([{"n":3}])"));

    // No read stays open after a select: another connection can copy the whole log back.
    ok("plugin:sql|select", {{"query", all}});
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.substr(std::string_view("sqlite:").size()).c_str(), &other), SQLITE_OK);
    int log = -1, copied = -1;
    EXPECT_EQ(sqlite3_wal_checkpoint_v2(other, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &copied), SQLITE_OK)
        << sqlite3_errmsg(other);
    sqlite3_close(other);

    // A connection opened again prepares its own statements.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(app("plugin:sql|close", {{"db", db}}).reply.value, true);
        ok("plugin:sql|load", {});
        EXPECT_EQ(ok("plugin:sql|select", {{"query", all}}).size(), 3u);
    }
}

TEST_F(SqlTest, ReportsFaultsAndClosing) {
    EXPECT_EQ(app("plugin:sql|select", {{"db", db}, {"query", "SELECT 1"}}).reply.error,
              fmt::format("database {} is not loaded", db));
    EXPECT_EQ(app("plugin:sql|load", {{"db", "postgres://x"}}).reply.error,
              "postgres://x is not a database of a supported kind; use sqlite:PATH");
    app("plugin:sql|load", {{"db", db}});
    EXPECT_EQ(app("plugin:sql|select", {{"db", db}, {"query", "SELECT * FROM missing"}}).reply.error,
              "no such table: missing");
    EXPECT_EQ(app("plugin:sql|close", {{"db", db}}).reply.value, true);
    EXPECT_EQ(app("plugin:sql|close", {{"db", db}}).reply.value, false);
}

}  // namespace
}  // namespace morvane::desktop
