// The reference bundler over a root whose every referenced document is the input itself, so
// references into it, between its copies and in cycles all occur; nothing leaves the process.
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <morvane/engine/bundle/bundle.hpp>
#include <morvane/engine/spec/document_text.hpp>

#include "readers.hpp"

namespace morvane::fuzz::spec_bundler_target {

namespace asio = boost::asio;
using namespace morvane::engine;

namespace {

asio::awaitable<void> run(morvane::schema::Json& root, bundle::Limits limits) {
    const std::string location = "/fuzz/specs/root.yaml";
    (void)co_await bundle::bundle_external_refs(root, location, limits);
}

}  // namespace

MORVANE_FUZZ_TARGET(spec_bundler) {
    const std::string text(morvane::fuzz::text_of(data, size));
    auto parsed = spec::parse_spec_text(text);
    if (!parsed) return 0;
    morvane::schema::Json root = std::move(parsed).value();
    bundle::Limits limits;
    // Every reference is a new copy of the input here, so the tool's own cap of ten thousand
    // documents makes one input take minutes; a few hundred copies reach every road.
    limits.max_documents = 256;
    limits.load = [&text](std::string location) -> asio::awaitable<EngineResult<std::string>> {
        if (location.ends_with(".missing")) co_return EngineError::Spec{"reading " + location + ": not here"};
        co_return text;
    };
    asio::io_context io;
    asio::co_spawn(io, run(root, limits), asio::detached);
    io.run();
    return 0;
}

}  // namespace morvane::fuzz::spec_bundler_target
