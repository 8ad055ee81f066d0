#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "morvane/engine/mock/handle.hpp"

namespace morvane::engine::mock {

// What the pipeline reads of a parsed request head: the method text as received, the target
// and every header line in order.
inline RequestHead head_of(const boost::beast::http::request<boost::beast::http::empty_body>& request) {
    RequestHead head;
    head.method = std::string(request.method_string());
    head.target = std::string(request.target());
    for (const auto& field : request) head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return head;
}

}  // namespace morvane::engine::mock
