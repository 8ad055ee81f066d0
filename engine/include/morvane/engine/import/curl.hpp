#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <morvane/engine/engine_error.hpp>
#include <morvane/engine/import/project_files.hpp>
#include <morvane/engine/import/secrets.hpp>
#include <morvane/schema/request.hpp>
#include <morvane/schema/text_map.hpp>

namespace morvane::engine::import {

struct CurlImport {
    std::vector<schema::Request> requests;
    // Full sentences about what the commands asked for and the requests do not carry.
    std::vector<std::string> notes;
    // The credentials the commands carry, by the name of the project secret each request reads:
    // a document never holds the value itself. Names the project holds already are left out.
    schema::TextMap secrets;
    // The shell variables the commands read, each once, in the order first met: the requests
    // read each as {{NAME}}.
    std::vector<std::string> variables;
};

// Pasted text holding one or more curl command lines as HTTP requests, one for each command
// that names a URL, in command order. Files the commands name (@file, <file, -T) are kept or
// read only inside the project that `files` stands for; `held` answers the project's secrets and
// `keep` stores new ones (see ImportSecrets).
EngineResult<CurlImport> parse_curl(std::string_view text, const ProjectFiles& files = ProjectFiles(),
                                    const ImportSecrets::Held& held = {}, const ImportSecrets::Keep& keep = {});

// The word `curl_words` gives for `;`, `|`, `||` and `&&` outside quotes, where the shell ends a
// command. A NUL byte never reaches a program's arguments, so no word of the text reads so.
inline constexpr std::string_view command_separator{"\0", 1};

// The text split into words as the shell it was written for quotes them: a POSIX shell with
// bash's $'…', or cmd.exe when the text escapes with "^". A variable the shell would expand
// ($NAME, ${NAME}, ${NAME:-x}, $env:NAME unquoted or in double quotes; %NAME% for cmd.exe)
// becomes {{NAME}}, its name appended to `variables` each time; a single-quoted or escaped "$"
// stays as written, as the shell leaves it. Nothing else is expanded.
std::vector<std::string> curl_words(std::string_view text, std::vector<std::string>* variables = nullptr);

}  // namespace morvane::engine::import
