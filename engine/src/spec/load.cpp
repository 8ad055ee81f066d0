/*
 * Loads a description from a URL or path and turns it into a resolved spec. The text is fetched
 * and parsed, external references are bundled in, and the resulting document is resolved; a failed
 * fetch, parse or resolution ends the chain with an error, while bundling reports warnings that
 * travel with the spec. Parsing and resolving go through `heavy`, which can move them to another
 * executor.
 */
#include "morvane/engine/spec/load.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "morvane/engine/run_on.hpp"

#include "morvane/engine/spec/document_text.hpp"
#include "morvane/engine/spec/resolve_document.hpp"

namespace morvane::engine::spec {

namespace asio = boost::asio;

namespace {

// Runs `work` on the heavy-work executor when there is one, and comes back.
template <class Work>
asio::awaitable<std::invoke_result_t<Work>> heavy(const LoadOptions& options, Work work) {
    if (!options.heavy_work) co_return work();
    co_return co_await run_on(*options.heavy_work, std::move(work));
}

}  // namespace

asio::awaitable<EngineResult<BundledDocument>> fetch_spec_document_bundled(std::string location,
                                                                          LoadOptions options) {
    FetchOptions fetch_options = options.limits.fetch;
    // The root document has its own size cap; only this copy changes, so bundling still gets the
    // fetch limits as given.
    fetch_options.max_bytes = options.max_root_bytes;
    auto text = co_await fetch(location, fetch_options);
    if (!text) co_return std::move(text).error();
    auto parsed = co_await heavy(options, [&] { return parse_spec_text(*text); });
    if (!parsed) {
        co_return EngineError::Spec{fmt::format("document is not valid JSON/YAML: {}", parsed.error().message)};
    }
    BundledDocument bundled{std::move(parsed).value(), {}};
    bundle::Limits limits = options.limits;
    // A document that came from a URL gets no file access, even when the options allow it.
    limits.allow_files = limits.allow_files && !is_url(location);
    // The root counts towards the total; with 100 bytes allowed and 150 read, the minimum makes
    // this 0 instead of wrapping round.
    limits.max_total_bytes -= std::min(limits.max_total_bytes, text->size());
    text = std::string();
    bundled.warnings = co_await bundle::bundle_external_refs(bundled.document, location, limits);
    co_return bundled;
}

asio::awaitable<EngineResult<ResolvedSpecWithDocument>> resolve_spec(std::string location, LoadOptions options) {
    auto bundled = co_await fetch_spec_document_bundled(location, options);
    if (!bundled) co_return std::move(bundled).error();
    // The overload taking a reference keeps no body schemas pointing into the document, which is
    // moved into the result below.
    auto spec = co_await heavy(options, [&] { return resolve_spec_document(bundled->document); });
    if (!spec) co_return std::move(spec).error();
    spec->warnings = std::move(bundled->warnings);
    co_return ResolvedSpecWithDocument{std::move(spec).value(), std::move(bundled->document)};
}

schema::Json to_json(ResolvedSpecWithDocument resolved) {
    schema::Json json = schema::Json::object();
    // Room for both members: growing the ordered object would copy the spec whole.
    json.get_ref<schema::Json::object_t&>().reserve(2);
    json["spec"] = to_json(resolved.spec);
    json["document"] = std::move(resolved.document);
    return json;
}

void write_json(schema::JsonWriter& out, const ResolvedSpecWithDocument& resolved) {
    out.begin_object().key("spec");
    write_json(out, resolved.spec);
    out.key("document").value(resolved.document);
    out.end_object();
}

}  // namespace morvane::engine::spec
