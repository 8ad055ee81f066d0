// The readers and writers of a chain and its nodes, compiled once.
#include "morvane/schema/chain.hpp"
#include "morvane/schema/chain_node.hpp"
#include "morvane/schema/chain_request_ref.hpp"
#include "morvane/schema/node_ports.hpp"
#include "morvane/schema/node_settings.hpp"
#include "morvane/schema/extraction.hpp"

namespace morvane::schema::detail {

// An explicit instantiation definition compiles the non-template members of that one
// specialization here, whether used or not. It may stand once in the whole program for a type, so
// repeating a line in another source breaks the one definition rule.
template struct RecordCodec<ChainSettings>;
template struct RecordCodec<Chain>;
template struct RecordCodec<NodePosition>;
template struct RecordCodec<ChainNode>;
template struct RecordCodec<ChainEdge>;
template struct RecordCodec<ChainRequestRef>;
template struct RecordCodec<PortMapping>;
template struct RecordCodec<NodePorts>;
template struct RecordCodec<BranchRule>;
template struct RecordCodec<UtilityNode>;
template struct RecordCodec<SetField>;
template struct RecordCodec<Extraction>;

}  // namespace morvane::schema::detail
