#pragma once

#include <string>
#include <string_view>

#include "morvane/schema/result.hpp"

// The browser's one request to the sign-in listener, read from the loopback: whatever connects
// there may send anything.
namespace morvane::desktop::commands::sync {

// The token of a callback request, or the error text of a refused sign-in.
schema::Result<std::string> callback_token(std::string_view request, std::string_view expected_state);
std::string callback_page(bool success);

}  // namespace morvane::desktop::commands::sync
