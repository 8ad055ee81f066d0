#pragma once

#include <map>
#include <string>
#include <vector>

#include <morvane/engine/chain/assertions.hpp>
#include <morvane/engine/engine_error.hpp>
#include <morvane/engine/path/select.hpp>
#include <morvane/engine/protocol/response.hpp>
#include <morvane/schema/extraction.hpp>
#include <morvane/schema/pipeline.hpp>
#include <morvane/schema/request.hpp>
#include <morvane/schema/text_map.hpp>

namespace morvane::engine {

// One finished step of a pipeline run.
struct StepOutcome {
    protocol::EngineResponse response;
    std::string request;
    schema::TextMap extracted;
    std::vector<chain::AssertionResult> tests;  // the request's own
};

struct PipelineOutcome {
    std::vector<StepOutcome> steps;
    schema::TextMap variables;
};

// A collection's requests by name; of several with one name the last in the document.
using RequestIndex = std::map<std::string, schema::Request>;

namespace pipeline {

// One value out of a response for a run variable; failures are the extraction kind.
EngineResult<std::string> extract_value(const schema::Extraction& extraction, const protocol::EngineResponse& response);
// The same with the body parsed once for all the extractions of one response.
EngineResult<std::string> extract_value(const schema::Extraction& extraction, const protocol::EngineResponse& response,
                                        const path::ParsedBody& body);

}  // namespace pipeline

}  // namespace morvane::engine
