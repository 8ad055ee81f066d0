#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "morvane/engine/bundle/bundle.hpp"
#include "morvane/engine/engine_error.hpp"
#include "morvane/engine/spec/resolved_spec.hpp"
#include "morvane/schema/json.hpp"

namespace morvane::engine::spec {

struct BundledDocument {
    schema::Json document;
    std::vector<std::string> warnings;
};

struct LoadOptions {
    // The root's own cap; its references share what is left of the same total.
    std::size_t max_root_bytes = max_total_bytes;
    bundle::Limits limits;
    // Where parsing and resolving a large root run instead of the calling task's thread.
    std::optional<boost::asio::any_io_executor> heavy_work;
};

// The root at `location` (URL or file) parsed and bundled: a URL root follows only URL
// references; a file root follows both.
boost::asio::awaitable<EngineResult<BundledDocument>> fetch_spec_document_bundled(std::string location,
                                                                                 LoadOptions options = {});

struct ResolvedSpecWithDocument {
    ResolvedSpec spec;  // its warnings are the bundling warnings
    schema::Json document;
};

boost::asio::awaitable<EngineResult<ResolvedSpecWithDocument>> resolve_spec(std::string location,
                                                                           LoadOptions options = {});

schema::Json to_json(ResolvedSpecWithDocument resolved);
// The same JSON written as text without the tree.
void write_json(schema::JsonWriter& out, const ResolvedSpecWithDocument& resolved);

}  // namespace morvane::engine::spec
