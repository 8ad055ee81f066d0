/*
 * Defines the records that uploaded lists are read into, and the argument type that carries a list
 * to its upload coroutine. When a command argument is read, `ArgReader` runs the list's `written_`
 * function and keeps only the resulting JSON. A list that cannot be read therefore fails as an
 * argument, before any upload starts. The coroutines send that JSON as it is and return the number
 * of items the server says it inserted.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/sync/client.hpp"
#include "lib/args.hpp"

// Uploads of request history, chain runs and drift findings to a cloud workspace: each list
// read into fixed records, written back with every key, and sent in one POST.
namespace morvane::desktop::commands::sync {

// One history entry without its `sourceDetail`, which `written_history` copies from the source
// JSON. Optional members are those that may have no value, such as the status of a request that
// got no response.
struct RequestHistoryEntryInput {
    std::string requestName;
    std::string method;
    std::string protocol;
    std::string host;
    std::string url;
    // Holds 0 to 65535.
    std::optional<std::uint16_t> status;
    std::uint64_t durationMs = 0;
    std::string source;
    std::optional<std::string> error;
    // Sizes are 32-bit, so the largest that fits is 4294967295 bytes, one less than 4 GiB.
    std::optional<std::uint32_t> requestBytes;
    std::optional<std::uint32_t> responseBytes;
    std::string occurredAt;
};

// One step of a chain run, held in `ChainRunInput::nodes`.
struct ChainRunNodeInput {
    std::string id;
    std::string kind;
    std::uint64_t durationMs = 0;
    bool retried = false;
    bool skipped = false;
    std::optional<std::string> error;
};

struct ChainRunInput {
    std::string chainName;
    bool success = false;
    std::uint64_t durationMs = 0;
    std::optional<std::string> error;
    std::vector<ChainRunNodeInput> nodes;
    std::string occurredAt;
};

// Here `status` is a required signed 64-bit number, unlike the optional 16-bit one of a history
// entry.
struct DriftFindingInput {
    std::string providerName;
    std::string method;
    std::string path;
    std::int64_t status = 0;
    std::string kind;
    std::optional<std::string> fieldPath;
    std::optional<std::string> expected;
    std::optional<std::string> actual;
    std::string occurredAt;
};

// These three share one signature because each serves as the template argument of an `UploadList`.
// They return an error instead of dropping items that cannot be read.
Result<Json> written_history(const Json& entries);
Result<Json> written_chain_runs(const Json& runs);
Result<Json> written_findings(const Json& findings);

// A list argument in its written form, read as the page sent it by `write`.
template <Result<Json> (*write)(const Json&)>
struct UploadList {
    // Already in the form to be sent, so it must come from `write` and not straight from the page.
    // Since the function is part of the type, the three aliases are distinct types and a list of
    // findings cannot be passed where chain runs are expected.
    Json written;
};
using HistoryEntries = UploadList<written_history>;
using ChainRuns = UploadList<written_chain_runs>;
using DriftFindings = UploadList<written_findings>;

// The list is taken by value and moved into the request body, so the coroutine owns it while it
// waits for the reply.
boost::asio::awaitable<Result<std::int64_t>> sync_push_request_history(Transfers& transfers, std::string workspace_id,
                                                                       HistoryEntries entries);
boost::asio::awaitable<Result<std::int64_t>> sync_push_chain_runs(Transfers& transfers, std::string workspace_id,
                                                                  ChainRuns runs);
boost::asio::awaitable<Result<std::int64_t>> sync_push_contract_drift(Transfers& transfers, std::string workspace_id,
                                                                      DriftFindings findings);

}  // namespace morvane::desktop::commands::sync

namespace morvane::schema {
// Unknown keys are skipped, which lets an entry carry `sourceDetail` although no member holds it.
// The `error` key is also the mark before which `written_history` inserts that detail, so renaming
// it here means changing it there. Fields marked `with_default` may be missing from an entry.
template <>
inline constexpr auto fields_of<desktop::commands::sync::RequestHistoryEntryInput> = record(
    "RequestHistoryEntryInput", field("requestName", &desktop::commands::sync::RequestHistoryEntryInput::requestName),
    field("method", &desktop::commands::sync::RequestHistoryEntryInput::method),
    field("protocol", &desktop::commands::sync::RequestHistoryEntryInput::protocol, with_default),
    field("host", &desktop::commands::sync::RequestHistoryEntryInput::host, with_default),
    field("url", &desktop::commands::sync::RequestHistoryEntryInput::url, with_default),
    field("status", &desktop::commands::sync::RequestHistoryEntryInput::status),
    field("durationMs", &desktop::commands::sync::RequestHistoryEntryInput::durationMs),
    field("source", &desktop::commands::sync::RequestHistoryEntryInput::source),
    field("error", &desktop::commands::sync::RequestHistoryEntryInput::error),
    field("requestBytes", &desktop::commands::sync::RequestHistoryEntryInput::requestBytes),
    field("responseBytes", &desktop::commands::sync::RequestHistoryEntryInput::responseBytes),
    field("occurredAt", &desktop::commands::sync::RequestHistoryEntryInput::occurredAt))
    .skipping_unknown();
// An entry may leave out `retried` and `skipped`, which then stay false.
template <>
inline constexpr auto fields_of<desktop::commands::sync::ChainRunNodeInput> =
    record("ChainRunNodeInput", field("id", &desktop::commands::sync::ChainRunNodeInput::id),
           field("kind", &desktop::commands::sync::ChainRunNodeInput::kind),
           field("durationMs", &desktop::commands::sync::ChainRunNodeInput::durationMs),
           field("retried", &desktop::commands::sync::ChainRunNodeInput::retried, with_default),
           field("skipped", &desktop::commands::sync::ChainRunNodeInput::skipped, with_default),
           field("error", &desktop::commands::sync::ChainRunNodeInput::error))
        .skipping_unknown();
// A run may come without `nodes` and is then sent with an empty list, since `written_chain_runs`
// sets that key on each run.
template <>
inline constexpr auto fields_of<desktop::commands::sync::ChainRunInput> =
    record("ChainRunInput", field("chainName", &desktop::commands::sync::ChainRunInput::chainName),
           field("success", &desktop::commands::sync::ChainRunInput::success),
           field("durationMs", &desktop::commands::sync::ChainRunInput::durationMs),
           field("error", &desktop::commands::sync::ChainRunInput::error),
           field("nodes", &desktop::commands::sync::ChainRunInput::nodes, with_default),
           field("occurredAt", &desktop::commands::sync::ChainRunInput::occurredAt))
        .skipping_unknown();
// No field has a default here. `fieldPath`, `expected` and `actual` are the ones that can be
// without a value.
template <>
inline constexpr auto fields_of<desktop::commands::sync::DriftFindingInput> =
    record("DriftFindingInput", field("providerName", &desktop::commands::sync::DriftFindingInput::providerName),
           field("method", &desktop::commands::sync::DriftFindingInput::method),
           field("path", &desktop::commands::sync::DriftFindingInput::path),
           field("status", &desktop::commands::sync::DriftFindingInput::status),
           field("kind", &desktop::commands::sync::DriftFindingInput::kind),
           field("fieldPath", &desktop::commands::sync::DriftFindingInput::fieldPath),
           field("expected", &desktop::commands::sync::DriftFindingInput::expected),
           field("actual", &desktop::commands::sync::DriftFindingInput::actual),
           field("occurredAt", &desktop::commands::sync::DriftFindingInput::occurredAt))
        .skipping_unknown();
}  // namespace morvane::schema

namespace morvane::desktop {
// Matches any `UploadList`, so a new kind of list needs only its `written_` function and an alias,
// with no reader of its own.
template <schema::Result<schema::Json> (*write)(const schema::Json&)>
struct ArgReader<commands::sync::UploadList<write>> {
    // Conversion happens once, here. The error from `write` is passed on unchanged and no
    // `UploadList` is built.
    static Result<commands::sync::UploadList<write>> read(const Json& value) {
        auto written = write(value);
        if (!written) return written.error();
        return commands::sync::UploadList<write>{std::move(*written)};
    }
};
}  // namespace morvane::desktop
