// GetParameterValues on the full standard TR-181 model, in process: every
// parameter named explicitly in one request beside the whole-subtree request
// "Device." (the same answer), each parsed, answered and written out as the
// session does it. The device library is the simulated gateway.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <string>
#include <vector>

#include "core/dev_lib.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "model/TRF_param.h"
#include "soap_dispatch.h"
#include "test_support.h"

namespace {

const std::string kHead =
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\"><SOAP-ENV:Header><cwmp:ID "
    "SOAP-ENV:mustUnderstand=\"1\">42</cwmp:ID></SOAP-ENV:Header><SOAP-ENV:Body>";
const std::string kTail = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

std::string gpv_of(const std::vector<std::string> &names) {
  std::string items;
  for (const std::string &n : names) items += "<string>" + n + "</string>";
  return kHead + "<cwmp:GetParameterValues><ParameterNames SOAP-ENC:arrayType=\"xsd:string[" +
         std::to_string(names.size()) + "]\">" + items + "</ParameterNames></cwmp:GetParameterValues>" + kTail;
}

struct Env {
  testsupport::TempDir dir;
  testsupport::ScopedEnv gw{"SIMGW_STATE_DIR", dir.file("gw/")};
  testsupport::ScopedEnv store{"VALMER_STORE", dir.file("valmer.db")};
  testsupport::ScopedEnv conf{"CPE_CONF_DIR", dir.path()};
  std::string explicit_request;
  bool ready = false;
  Env() {
    def_level = 0;
    copy_field(agent_paths.attri_conf_path, dir.file("attri.conf").c_str());
    copy_field(agent_paths.agent_conf_path, dir.file("agent.conf").c_str());
    testsupport::write_file(agent_paths.agent_conf_path,
                            "http://127.0.0.1:1/\n\n\n0\n3600\n0000-00-00T00:00:00\n\n7547\n\n\n3\n\n0\n");
    copy_field(agent_paths.param_conf_path, 100, CPE_SOURCE_DIR "/examples/full/param.xml");
    copy_field(agent_paths.param_conf_path + 100, 100, CPE_SOURCE_DIR "/examples/full/param_tr181.xml");
    handle = dlopen(LIBDEV_PATH, RTLD_NOW);
    if (!handle || init_object_tree() != 0)
      return;
    // The names as an ACS learns them: from GetParameterNames of the tree.
    if (testsupport::dispatch_envelope(kHead + "<cwmp:GetParameterNames><ParameterPath>Device.</ParameterPath>"
                                               "<NextLevel>false</NextLevel></cwmp:GetParameterNames>" + kTail) != 0)
      return;
    const std::string names = testsupport::serialized_answer(4000000);
    std::vector<std::string> leaves;
    for (size_t pos = names.find("<Name>"); pos != std::string::npos; pos = names.find("<Name>", pos + 6)) {
      const size_t end = names.find("</Name>", pos);
      std::string n = names.substr(pos + 6, end - pos - 6);
      if (n.back() != '.') leaves.push_back(std::move(n));
    }
    explicit_request = gpv_of(leaves);
    ready = leaves.size() > 1000;
  }
};

Env &env() {
  static Env e;
  return e;
}

// One request answered and written out: its bytes, or 0. Not inlined, so
// that callgrind can count it alone (--toggle-collect=*answer_once*).
__attribute__((noinline)) int answer_once(const std::string &request, std::string &out) {
  if (testsupport::dispatch_envelope(request) != 0) return 0;
  return soap_serialize(testsupport::test_session().xmlroot, out.data(), static_cast<int>(out.size()));
}

void answer(benchmark::State &state, const std::string &request) {
  if (!env().ready) {
    state.SkipWithError("set-up failed");
    return;
  }
  std::string out(4000000, '\0');
  int n = 0;
  // Not timed: the first answer finds each device function once.
  if (testsupport::dispatch_envelope(request) != 0) {
    state.SkipWithError("not answered");
    return;
  }
  for (auto _ : state) {
    n = answer_once(request, out);
    if (n <= 0) {
      state.SkipWithError("not answered");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["answer_bytes"] = n;
}

void BM_GpvEveryTr181NameExplicit(benchmark::State &state) { answer(state, env().explicit_request); }
BENCHMARK(BM_GpvEveryTr181NameExplicit)->Unit(benchmark::kMillisecond);

void BM_GpvWholeTr181Subtree(benchmark::State &state) {
  answer(state, gpv_of({"Device."}));
}
BENCHMARK(BM_GpvWholeTr181Subtree)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
