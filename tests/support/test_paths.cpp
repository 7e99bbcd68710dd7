/*
 * Turns the CPE_PATH_ macros into linkable constants; the included header's extern declarations
 * give these const pointers the external linkage they would otherwise lack.
 */
#include "test_paths.h"

namespace testpaths {
const char *const source_dir = CPE_PATH_SOURCE_DIR;
const char *const binary_dir = CPE_PATH_BINARY_DIR;
const char *const agent = CPE_PATH_AGENT;
const char *const libdev = CPE_PATH_LIBDEV;
const char *const valmer_tool = CPE_PATH_VALMER_TOOL;
const char *const cpe_cmd = CPE_PATH_CPE_CMD;
const char *const udp_conn_req = CPE_PATH_UDP_CONN_REQ;
const char *const acs_sim = CPE_PATH_ACS_SIM;
}  // namespace testpaths
