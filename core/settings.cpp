#include "core/settings.h"

#include <cstdlib>

#include "core/number.h"
#include "cpe_build_config.h"

namespace settings {

std::string get(const char *env, const char *def) {
  const char *v = std::getenv(env);
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string(def);
}

int get_int(const char *env, int def) {
  const char *v = std::getenv(env);
  if (v == nullptr || *v == '\0') return def;
  int64_t n = 0;
  if (!number::parse_int(v, -2147483647L, 2147483647L, n)) return def;
  return static_cast<int>(n);
}

std::string libdev_path() { return get("CPE_LIBDEV_PATH", CPE_DEFAULT_LIBDEV_PATH); }

std::string diag_dir() {
  std::string d = get("CPE_DIAG_DIR", CPE_DEFAULT_DIAG_DIR);
  if (d.back() != '/') d += '/';
  return d;
}

std::string cli_key_path() { return get("CPE_CLI_KEY_PATH", CPE_DEFAULT_CLI_KEY_PATH); }

std::string diag_download_url() {
  return get("CPE_DIAG_DOWNLOAD_URL", "http://speedtest.varkel.net/download/1MB.bin");
}

std::string diag_upload_url() {
  return get("CPE_DIAG_UPLOAD_URL", "http://speedtest.varkel.net/output/123");
}

}  // namespace settings
