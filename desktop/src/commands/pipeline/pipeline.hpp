#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <morvane/engine/engine.hpp>
#include <morvane/schema/json.hpp>
#include <morvane/schema/result.hpp>
#include <morvane/schema/text_map.hpp>

namespace morvane::desktop {
class CommandTable;
}

namespace morvane::desktop::commands::pipeline {

// Runs the named pipeline of a collection file and answers each step's status, duration,
// body and extracted values, with the run's variables after the last step.
boost::asio::awaitable<schema::Result<schema::Json>> run_pipeline(engine::Engine& engine, std::string collection_path,
                                                                  std::string pipeline_name,
                                                                  schema::TextMap env_variables,
                                                                  std::optional<std::string> workspace_dir,
                                                                  std::optional<std::string> project_id);

void register_commands(CommandTable& table);

}  // namespace morvane::desktop::commands::pipeline
