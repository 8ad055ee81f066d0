/*
 * Sets up the context that mock requests share and turns the mock's statistics, with the
 * violations nested inside, into JSON.
 */
#include "morvane/engine/mock/context.hpp"

namespace morvane::engine::mock {

// `config_` is moved from first, so `faults` reads the member `config` instead. Members are
// initialised in the order of their declaration, so `config` must stay declared before `faults` in
// the class.
Ctx::Ctx(MockConfig config_, std::shared_ptr<const MockSpecSource> spec_, std::shared_ptr<SharedStats> stats_)
    : config(std::move(config_)),
      faults(config.fault_rate, config.fault_statuses, config.fault_seed),
      spec(std::move(spec_)),
      stats(std::move(stats_)) {}

schema::Json to_json(const MockViolation& violation) {
    schema::Json json = schema::Json::object();
    json["method"] = violation.method;
    json["path"] = violation.path;
    json["operation"] = violation.operation;
    json["problems"] = violation.problems;
    return json;
}

schema::Json to_json(const MockStats& stats) {
    schema::Json json = schema::Json::object();
    json["served"] = stats.served;
    json["notFound"] = stats.not_found;
    json["rejected"] = stats.rejected;
    json["faulted"] = stats.faulted;
    json["specErrors"] = stats.spec_errors;
    // Written even when empty, so the key is present in the output.
    schema::Json violations = schema::Json::array();
    for (const MockViolation& violation : stats.violations) violations.push_back(to_json(violation));
    json["violations"] = std::move(violations);
    return json;
}

}  // namespace morvane::engine::mock
