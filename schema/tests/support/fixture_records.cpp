// The fixture records' readers and writers, for the suites and the records benchmark.
#include "fixture_records.hpp"

namespace morvane::schema::detail {

template struct RecordCodec<fixture::Transport>;
template struct RecordCodec<fixture::Credentials>;
template struct RecordCodec<fixture::Env>;
template struct RecordCodec<fixture::Single>;
template struct RecordCodec<fixture::Item>;
template struct RecordCodec<fixture::Doc>;

}  // namespace morvane::schema::detail
