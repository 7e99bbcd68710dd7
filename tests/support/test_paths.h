// Where the build put the programs and libraries the tests run, and the
// source tree. One file of testsupport holds the paths; the tests name them
// through CPE_SOURCE_DIR, CPE_AGENT_PATH and the like (tests/CMakeLists.txt),
// so their own objects are alike in every checkout and a compiler cache
// shares them between clones in different folders.
#pragma once

namespace testpaths {
extern const char *const source_dir;
extern const char *const binary_dir;
extern const char *const agent;
extern const char *const libdev;
extern const char *const valmer_tool;
extern const char *const cpe_cmd;
extern const char *const udp_conn_req;
extern const char *const acs_sim;
}  // namespace testpaths
