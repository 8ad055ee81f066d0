#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/schema/result.hpp"

namespace morvane::desktop {

// Glob match where '*' stands for any run of characters (also none).
bool glob_match(std::string_view pattern, std::string_view text);

// The compiled permission table of the shell's plugin commands ("plugin:NAME|COMMAND"):
// which window labels may call each one. Application commands are not in it.
class PermissionTable {
public:
    struct Grant {
        std::vector<std::string> windows;  // glob patterns over the calling window's label
    };

    static const PermissionTable& compiled();

    // Allowed when the call comes from the program's own page and one grant's pattern matches
    // the window; otherwise "Command {} not allowed by ACL".
    schema::Result<void> check(std::string_view command, std::string_view window, bool local_origin) const;

    std::size_t size() const { return grants_.size(); }
    std::vector<std::string> commands() const;

private:
    std::map<std::string, std::vector<Grant>, std::less<>> grants_;
};

// Whether a window label names a main window, as the permission table grants them.
bool is_main_window(std::string_view label);

// The opener's URL scope: only mail, telephone and web addresses may be opened.
schema::Result<void> check_opener_url(std::string_view url);

}  // namespace morvane::desktop
