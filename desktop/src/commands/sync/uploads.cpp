/*
 * Turns lists of history entries, chain runs and drift findings into a fixed written form and
 * posts each to its own endpoint of a cloud workspace. The `written_` functions read the JSON into
 * records and write it back, failing on a list that does not fit. The `sync_push_` coroutines take
 * lists already in that form and hand them to `post`, which returns the inserted count from the
 * reply.
 */
#include "commands/sync/uploads.hpp"

#include <fmt/format.h>

// GCC 12 reports Asio's own frame allocator and deallocator as mismatched in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvane::desktop::commands::sync {

namespace asio = boost::asio;

namespace {

struct Inserted {
    std::int64_t inserted = 0;
};

}  // namespace

}  // namespace morvane::desktop::commands::sync

namespace morvane::schema {
// Stands between two openings of the other namespace because it must be declared before `post`
// decodes an `Inserted`. Other keys in the reply are skipped.
template <>
inline constexpr auto fields_of<desktop::commands::sync::Inserted> =
    record("PushResult", field("inserted", &desktop::commands::sync::Inserted::inserted)).skipping_unknown();
}  // namespace morvane::schema

namespace morvane::desktop::commands::sync {

namespace {

// Reads the whole list before writing any of it, so one bad record fails the list and no partial
// result is returned. Record i of the output comes from item i of the input, which
// `written_history` relies on.
template <class T>
Result<Json> written_list(const Json& list) {
    auto records = schema::read_json<std::vector<T>>(list);
    if (!records) return records.error();
    Json out = Json::array();
    for (const T& record : *records) out.push_back(write_all_keys(record));
    return out;
}

// `endpoint` and `list_key` are views kept across a suspension, so callers must pass text that
// outlives the call, as the literals below do. An empty list is still sent.
asio::awaitable<Result<std::int64_t>> post(Transfers& transfers, std::string workspace_id, std::string_view endpoint,
                                           std::string_view list_key, Json written) {
    const auto account = load_account();
    if (!account) co_return Error(std::string(not_connected));
    Json body = Json::object();
    body[std::string(list_key)] = std::move(written);
    const std::string url = fmt::format("{}/api/workspaces/{}/{}", account->base_url, urlencode(workspace_id), endpoint);
    // Invalid UTF-8 becomes the replacement character here, where the default handler would throw.
    // `text` is a named local because the request is given its address and must be able to read it
    // until the await ends.
    const std::string text = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    auto reply = co_await cloud_request(transfers, *account, "POST", url, &text);
    if (!reply) co_return reply.error();
    auto value = reply_json(*reply);
    if (!value) co_return value.error();
    auto inserted = decoded<Inserted>(*value);
    if (!inserted) co_return inserted.error();
    co_return inserted->inserted;
}

}  // namespace

Result<Json> written_history(const Json& entries) {
    // `sourceDetail` is any JSON value, which the records do not model: it is carried beside.
    if (entries.is_array())
        for (const Json& entry : entries)
            if (entry.is_array()) return Error("invalid type: sequence, expected struct RequestHistoryEntryInput");
    auto written = written_list<RequestHistoryEntryInput>(entries);
    if (!written) return written;
    // Both lists have the same length and order, so index i pairs a written record with its source
    // entry.
    for (std::size_t i = 0; i < written->size(); ++i) {
        const Json& entry = entries[i];
        const auto detail = entry.find("sourceDetail");
        Json ordered = Json::object();
        // Rebuilds the object to place `sourceDetail` just before `error`: source, error becomes
        // source, sourceDetail, error. An entry without the key gets null. The insertion hangs on
        // meeting the `error` key, so a record written without it would lose the detail.
        for (auto it = (*written)[i].begin(); it != (*written)[i].end(); ++it) {
            if (it.key() == "error") ordered["sourceDetail"] = detail == entry.end() ? Json(nullptr) : *detail;
            ordered[it.key()] = it.value();
        }
        (*written)[i] = std::move(ordered);
    }
    return written;
}

Result<Json> written_chain_runs(const Json& runs) {
    auto records = schema::read_json<std::vector<ChainRunInput>>(runs);
    if (!records) return records.error();
    Json out = Json::array();
    for (const ChainRunInput& run : *records) {
        Json written = write_all_keys(run);
        Json nodes = Json::array();
        // Each node is written on its own and the result replaces `nodes` in the run, so nodes
        // carry every key as their run does.
        for (const ChainRunNodeInput& node : run.nodes) nodes.push_back(write_all_keys(node));
        written["nodes"] = std::move(nodes);
        out.push_back(std::move(written));
    }
    return out;
}

Result<Json> written_findings(const Json& findings) { return written_list<DriftFindingInput>(findings); }

asio::awaitable<Result<std::int64_t>> sync_push_request_history(Transfers& transfers, std::string workspace_id,
                                                                HistoryEntries entries) {
    co_return co_await post(transfers, std::move(workspace_id), "request-history", "entries", std::move(entries.written));
}

asio::awaitable<Result<std::int64_t>> sync_push_chain_runs(Transfers& transfers, std::string workspace_id,
                                                           ChainRuns runs) {
    co_return co_await post(transfers, std::move(workspace_id), "chain-runs", "runs", std::move(runs.written));
}

asio::awaitable<Result<std::int64_t>> sync_push_contract_drift(Transfers& transfers, std::string workspace_id,
                                                               DriftFindings findings) {
    co_return co_await post(transfers, std::move(workspace_id), "contract-drift", "findings",
                            std::move(findings.written));
}

}  // namespace morvane::desktop::commands::sync
