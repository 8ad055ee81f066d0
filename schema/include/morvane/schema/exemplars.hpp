#pragma once

#include "morvane/schema/chain.hpp"
#include "morvane/schema/collection.hpp"

// Fully populated documents: every optional value present, every list and map with one
// entry, and every value the writers would leave out set to one they write. Whatever the
// writers emit for these is what this build models.
namespace morvane::schema {

TextMap one_entry_map();
Request exemplar_request();
Body exemplar_body();
AuthRef exemplar_auth_ref();
AuthInject exemplar_auth_inject();
Assertion exemplar_assertion();
Extraction exemplar_extraction();
GrpcCall exemplar_grpc_call();
GraphqlCall exemplar_graphql_call();
RouteMatcherRef exemplar_route_matcher_ref();
SendSettings exemplar_send_settings();
RequestScripts exemplar_request_scripts();
Collection exemplar_collection();
Chain exemplar_chain();

}  // namespace morvane::schema
