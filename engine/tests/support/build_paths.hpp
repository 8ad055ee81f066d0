#pragma once

// Paths this build was configured with. They live in one generated unit: compiled into every
// test unit, they would make each of them differ, and miss the compiler cache, in another clone.
namespace morvane::engine::testing {

// The programs of this build that tests start.
const char* grpc_test_server_program();
const char* xml_peak_program();

// The source folder this build was configured from.
const char* configured_source_dir();

}  // namespace morvane::engine::testing
