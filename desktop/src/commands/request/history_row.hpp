#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/schema/json.hpp"
#include "morvane/schema/record.hpp"

namespace morvane::desktop::commands::request {

// The run-history row of an agent's send as the page describes it: the send writes the row itself
// beside its reply, so that the reply's one redaction covers both and the agent's answer carries
// the row's id without a second trip through the page.
struct HistoryRowInput {
    std::string db;  // the page's open connection
    std::string name;
    std::string method;
    std::string url;
    std::optional<std::string> protocol;
    std::optional<std::string> source;
    std::optional<std::string> sourceDetail;  // JSON text
    std::optional<std::string> requestJson;
    bool keepBody = false;
};

// The row's statement: the columns the page's history writes, cloud_synced 0 and redacted 1.
extern const std::string_view insert_run_statement;

// What the reply and its row hide, in one list: the send's credentials, those `sent_request` (the
// request as resolved for the send) and the row's request name, and `secrets`. `reply` is the
// reply as the engine answered it.
std::vector<std::string> history_row_hidden(const schema::Json& reply, const HistoryRowInput& row,
                                            const schema::Json& sent_request, const std::vector<std::string>& secrets);

// The statement's values for `reply`, already without `hidden` (that list): the row's texts, its
// URL and request without them too, cut as the page cuts them.
schema::Json history_row_values(const schema::Json& reply, const HistoryRowInput& row,
                                const std::vector<std::string>& hidden, std::int64_t ts);

}  // namespace morvane::desktop::commands::request

namespace morvane::schema {

template <>
inline constexpr auto fields_of<desktop::commands::request::HistoryRowInput> = record("HistoryRowInput",
    field("db", &desktop::commands::request::HistoryRowInput::db),
    field("name", &desktop::commands::request::HistoryRowInput::name),
    field("method", &desktop::commands::request::HistoryRowInput::method),
    field("url", &desktop::commands::request::HistoryRowInput::url),
    field("protocol", &desktop::commands::request::HistoryRowInput::protocol),
    field("source", &desktop::commands::request::HistoryRowInput::source),
    field("sourceDetail", &desktop::commands::request::HistoryRowInput::sourceDetail),
    field("requestJson", &desktop::commands::request::HistoryRowInput::requestJson),
    field("keepBody", &desktop::commands::request::HistoryRowInput::keepBody, with_default)).skipping_unknown();

}  // namespace morvane::schema
