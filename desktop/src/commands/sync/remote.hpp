/*
 * Declares the records read from the cloud's document replies, the outcomes callers get, and the
 * coroutines between the two. `PutResult` and `ConflictBody` mirror reply bodies, while `Stored`,
 * `Conflict` and `Deleted` are what a caller tells apart in the outcome variants. Versions tie the
 * calls together: one that was read or stored goes back as the base version of the next store or
 * delete. The settings backup uses `store_body`, `conflict_version` and `PutResult` as well.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/sync/client.hpp"

// The cloud's copies of a workspace's documents: list, read, versioned store and delete.
namespace morvane::desktop::commands::sync {

// One entry of the listing, without the document's content. Entries marked `deleted` are not
// filtered out here, so a caller has to look at the flag.
struct RemoteDocMeta {
    std::string kind;
    std::string name;
    std::int64_t version = 0;
    bool deleted = false;
};

struct DocumentsResponse {
    std::vector<RemoteDocMeta> documents;
};

// A document can be returned with `deleted` set, which differs from the empty optional that
// `get_remote_document` gives for 404.
struct RemoteDocument {
    std::string name;
    std::int64_t version = 0;
    Json doc;
    bool deleted = false;
};

struct PutResult {
    std::int64_t version = 0;
};

// The member is spelled like the JSON key it is read from.
struct ConflictBody {
    std::int64_t serverVersion = 0;
};

struct Stored {
    std::int64_t version;
};
// `serverVersion` is the version the cloud reported in its 409 reply, not the base version that
// was sent.
struct Conflict {
    std::int64_t serverVersion;
};
struct Deleted {};

using PutOutcome = std::variant<Stored, Conflict>;
using DeleteOutcome = std::variant<Deleted, Conflict>;

// The workspace id is encoded too: an id from the page must not reach another path.
std::string documents_path(const std::string& workspace_id);
std::string document_url(const Account& account, const std::string& workspace_id, const std::string& kind,
                         const std::string& name);

// A document reply: the record's keys and the `doc` value, which may be any JSON.
Result<RemoteDocument> read_remote_document(const Json& value);
// A 409 body as its server version, "bad conflict body: {}" when it does not read.
Result<std::int64_t> conflict_version(const CloudReply& reply);
// The store body, keys in the order the service documents.
std::string store_body(std::int64_t base_version, const Json& doc);

// Like the other coroutines here, it starts only when awaited or spawned and holds `transfers` and
// `account` by reference, so both must outlive it. The strings are taken by value and live in the
// coroutine itself.
boost::asio::awaitable<Result<DocumentsResponse>> list_documents(Transfers& transfers, const Account& account,
                                                                 std::string workspace_id);
boost::asio::awaitable<Result<std::optional<RemoteDocument>>> get_remote_document(Transfers& transfers,
                                                                                  const Account& account,
                                                                                  std::string workspace_id,
                                                                                  std::string kind, std::string name);
// An error means the store failed or its reply could not be read; a version conflict is a
// successful result holding `Conflict`.
boost::asio::awaitable<Result<PutOutcome>> put_document(Transfers& transfers, const Account& account,
                                                        std::string workspace_id, std::string kind, std::string name,
                                                        std::int64_t base_version, Json doc);
// Without a base version the request names none, so this call states no version the delete depends
// on.
boost::asio::awaitable<Result<DeleteOutcome>> delete_document(Transfers& transfers, const Account& account,
                                                              std::string workspace_id, std::string kind,
                                                              std::string name, std::optional<std::int64_t> base_version);

}  // namespace morvane::desktop::commands::sync

namespace morvane::schema {
// These descriptions stand in the header so that each file decoding the records sees them before
// use. Unknown keys are skipped, so a reply may gain keys without failing to read.
template <>
inline constexpr auto fields_of<desktop::commands::sync::RemoteDocMeta> =
    record("RemoteDocMeta", field("kind", &desktop::commands::sync::RemoteDocMeta::kind),
           field("name", &desktop::commands::sync::RemoteDocMeta::name),
           field("version", &desktop::commands::sync::RemoteDocMeta::version),
           field("deleted", &desktop::commands::sync::RemoteDocMeta::deleted, with_default))
        .skipping_unknown();
template <>
inline constexpr auto fields_of<desktop::commands::sync::DocumentsResponse> =
    record("DocumentsResponse", field("documents", &desktop::commands::sync::DocumentsResponse::documents))
        .skipping_unknown();
template <>
inline constexpr auto fields_of<desktop::commands::sync::PutResult> =
    record("PutResult", field("version", &desktop::commands::sync::PutResult::version)).skipping_unknown();
template <>
inline constexpr auto fields_of<desktop::commands::sync::ConflictBody> =
    record("ConflictBody", field("serverVersion", &desktop::commands::sync::ConflictBody::serverVersion))
        .skipping_unknown();
}  // namespace morvane::schema
