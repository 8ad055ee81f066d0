/*
 * Keeps the text of two .proto files in the program as string constants and hands one out by its
 * import name. A lookup reads no disk, allocates nothing and keeps no state, so calls may come in
 * any order and from several threads.
 */
#include "protocol/grpc/google_api.hpp"

namespace morvane::engine::protocol::grpc {

namespace {

// The raw string ends at the first closing parenthesis followed by proto and a double quote, so
// the text must not hold that sequence. Field numbers are what encoded options carry: renumbering
// body from 7, say, would misread rules encoded elsewhere.
constexpr std::string_view http_proto = R"proto(// Copyright 2024 Google LLC
//
// Licensed under the Apache License, Version 2.0 (the "License");
// you may not use this file except in compliance with the License.
// You may obtain a copy of the License at
//
//     http://www.apache.org/licenses/LICENSE-2.0
//
// Unless required by applicable law or agreed to in writing, software
// distributed under the License is distributed on an "AS IS" BASIS,
// WITHOUT WARRANTIES OR CONDITIONS OF ANY KIND, either express or implied.
// See the License for the specific language governing permissions and
// limitations under the License.

// The declarations of the published google/api/http.proto without its documentation, so that
// files declaring HTTP rules compile without a copy on disk.

syntax = "proto3";

package google.api;

option cc_enable_arenas = true;
option go_package = "google.golang.org/genproto/googleapis/api/annotations;annotations";
option java_multiple_files = true;
option java_outer_classname = "HttpProto";
option java_package = "com.google.api";
option objc_class_prefix = "GAPI";

message Http {
  repeated HttpRule rules = 1;
  bool fully_decode_reserved_expansion = 2;
}

message HttpRule {
  string selector = 1;
  oneof pattern {
    string get = 2;
    string put = 3;
    string post = 4;
    string delete = 5;
    string patch = 6;
    CustomHttpPattern custom = 8;
  }
  string body = 7;
  string response_body = 12;
  repeated HttpRule additional_bindings = 11;
}

message CustomHttpPattern {
  string kind = 1;
  string path = 2;
}
)proto";

// Importing this text also needs http.proto, found under the exact name the lookup below compares
// with. HttpRule needs no prefix because both files declare the package google.api.
constexpr std::string_view annotations_proto = R"proto(// Copyright 2024 Google LLC
//
// Licensed under the Apache License, Version 2.0 (the "License");
// you may not use this file except in compliance with the License.
// You may obtain a copy of the License at
//
//     http://www.apache.org/licenses/LICENSE-2.0
//
// Unless required by applicable law or agreed to in writing, software
// distributed under the License is distributed on an "AS IS" BASIS,
// WITHOUT WARRANTIES OR CONDITIONS OF ANY KIND, either express or implied.
// See the License for the specific language governing permissions and
// limitations under the License.

// The declarations of the published google/api/annotations.proto, so that files declaring
// HTTP rules compile without a copy on disk.

syntax = "proto3";

package google.api;

import "google/api/http.proto";
import "google/protobuf/descriptor.proto";

option go_package = "google.golang.org/genproto/googleapis/api/annotations;annotations";
option java_multiple_files = true;
option java_outer_classname = "AnnotationsProto";
option java_package = "com.google.api";
option objc_class_prefix = "GAPI";

extend google.protobuf.MethodOptions {
  HttpRule http = 72295728;
}
)proto";

}  // namespace

// The view points into a string literal, so it stays valid for the whole run and the caller frees
// nothing.
std::optional<std::string_view> google_api_file(std::string_view name) {
    // The match is exact and case-sensitive: "./google/api/http.proto" finds nothing.
    if (name == "google/api/http.proto") return http_proto;
    if (name == "google/api/annotations.proto") return annotations_proto;
    // "google/protobuf/descriptor.proto", which the annotations text imports, also ends here, so
    // it has to come from another source.
    return std::nullopt;
}

}  // namespace morvane::engine::protocol::grpc
