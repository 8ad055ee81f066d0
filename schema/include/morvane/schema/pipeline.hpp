/*
 * Describes a named list of steps as records for the generic codecs, each step naming a request
 * and holding the extractions that go with it.
 */
#pragma once

#include <string>
#include <vector>

#include "morvane/schema/extraction.hpp"
#include "morvane/schema/record.hpp"

namespace morvane::schema {

// `request` names a request of the same collection; whether it exists is the run's concern.
struct PipelineStep {
    std::string request;
    std::vector<Extraction> extract;
    // The omission test of `Pipeline::steps` relies on this: it compares the whole vector of steps
    // with an empty one.
    bool operator==(const PipelineStep&) const = default;
};

template <>
inline constexpr auto fields_of<PipelineStep> = record("PipelineStep",
    field("request", &PipelineStep::request),
    field("extract", &PipelineStep::extract, with_default, omit_when_default));
extern template struct detail::RecordCodec<PipelineStep>;

struct Pipeline {
    std::string name;
    std::vector<PipelineStep> steps;
    bool operator==(const Pipeline&) const = default;
};

template <>
inline constexpr auto fields_of<Pipeline> = record("Pipeline",
    field("name", &Pipeline::name),
    field("steps", &Pipeline::steps, with_default, omit_when_default));
extern template struct detail::RecordCodec<Pipeline>;

}  // namespace morvane::schema
