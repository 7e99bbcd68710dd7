// Installation-dependent paths and values. Each has the default a real gateway
// uses and can be overridden from the environment, so tests and the demo can run
// several agents side by side without root-owned directories.
#pragma once

#include <string>

namespace settings {

// Reads `env` from the environment, falling back to `def` when unset or empty.
std::string get(const char *env, const char *def);
int get_int(const char *env, int def);

// Device adaptation library (CPE_LIBDEV_PATH).
std::string libdev_path();
// Directory of the diagnostics state files, with trailing '/' (CPE_DIAG_DIR).
std::string diag_dir();
// File whose ftok key names the local command queue (CPE_CLI_KEY_PATH).
std::string cli_key_path();
// Default target URLs of the HTTP download and upload diagnostics.
std::string diag_download_url();
std::string diag_upload_url();

}  // namespace settings
