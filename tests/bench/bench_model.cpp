// Cost of the parameter trees on the full standard TR-181 model: load time,
// resident memory after loading both trees, and a deep path search.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/dev_lib.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "model/TRF_param.h"
#include "test_support.h"

namespace {

const char kFull098[] = CPE_SOURCE_DIR "/examples/full/param.xml";
const char kFull181[] = CPE_SOURCE_DIR "/examples/full/param_tr181.xml";
const char kDeepPath[] = "Device.IP.Interface.1.IPv4Address.1.IPAddress";
const char kDeepTable[] = "Device.IP.Interface.1.IPv4Address.";

long resident_kib() {
  std::FILE *f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  std::fclose(f);
  return kib;
}

struct Env {
  testsupport::TempDir dir;
  testsupport::ScopedEnv store{"VALMER_STORE", dir.file("valmer.db")};
  testsupport::ScopedEnv conf{"CPE_CONF_DIR", dir.path()};
  Env() {
    def_level = 0;
    copy_field(agent_paths.attri_conf_path, dir.file("attri.conf").c_str());
    copy_field(agent_paths.param_conf_path, 100, kFull098);
    copy_field(agent_paths.param_conf_path + 100, 100, kFull181);
    handle = dlopen(LIBDEV_PATH, RTLD_NOW);
  }
};

Env &env() {
  static Env e;
  return e;
}

void BM_LoadFullTr181(benchmark::State &state) {
  env();
  for (auto _ : state) {
    reset_object_trees();
    if (load_param_file(1, kFull181, &root181) != 0) state.SkipWithError("load failed");
  }
  reset_object_trees();
}
BENCHMARK(BM_LoadFullTr181)->Unit(benchmark::kMillisecond);

void BM_StartupBothTreesResident(benchmark::State &state) {
  env();
  reset_object_trees();
  const long before = resident_kib();
  for (auto _ : state) {
    reset_object_trees();
    if (init_object_tree() != 0) state.SkipWithError("init_object_tree failed");
  }
  state.counters["rss_total_MiB"] = static_cast<double>(resident_kib()) / 1024.0;
  state.counters["rss_growth_MiB"] = static_cast<double>(resident_kib() - before) / 1024.0;
}
BENCHMARK(BM_StartupBothTreesResident)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SearchDeepPath(benchmark::State &state) {
  env();
  reset_object_trees();
  if (init_object_tree() != 0) {
    state.SkipWithError("init_object_tree failed");
    return;
  }
  // Make sure the path exists whatever the device listed.
  if (!param_search("Device.IP.Interface.1.")) add_object_tree(1, static_cast<TR_object *>(param_search("Device.IP.Interface.")));
  auto *table = static_cast<TR_object *>(param_search(kDeepTable));
  if (table && !param_search("Device.IP.Interface.1.IPv4Address.1.")) add_object_tree(1, table);
  if (!param_search(kDeepPath)) {
    state.SkipWithError("deep path missing");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(param_search(kDeepPath));
}
BENCHMARK(BM_SearchDeepPath);

}  // namespace

BENCHMARK_MAIN();
