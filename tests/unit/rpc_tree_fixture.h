// Set-up for the tree RPC tests: the compact example models loaded with the
// simulated gateway as device library (its state, store and agent.conf in a
// temporary directory), received envelopes fed through the parser and the
// dispatcher, and the answer serialised as it would go on the wire.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <semaphore.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "soap_dispatch.h"
#include "core/dev_lib.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "cwmp_schema.h"
#include "model/TRF_param.h"
#include "model/param_attri.h"
#include "session/event.h"
#include "tasks/cpe_task_list.h"
#include "test_support.h"
#include "transport/soapgen.h"
#include "transport/soaparser.h"
#include "test_session.h"

namespace rpctest {

inline std::string envelope(const std::string &body) {
  return "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
         "xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\"><SOAP-ENV:Header><cwmp:ID "
         "SOAP-ENV:mustUnderstand=\"1\">42</cwmp:ID></SOAP-ENV:Header><SOAP-ENV:Body>" +
         body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

inline std::string replace_all(std::string text, const std::string &from, const std::string &to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

// The compact TR-098 profile with every `from` replaced by `to`.
inline std::string compact_model_with(const std::string &from, const std::string &to) {
  return replace_all(testsupport::read_file(std::string(CPE_SOURCE_DIR) + "/examples/param.xml"), from, to);
}

// The compact TR-098 profile without write-only parameters (made read-write).
inline std::string compact_model_readable() {
  std::string text = testsupport::read_file(std::string(CPE_SOURCE_DIR) + "/examples/param.xml");
  for (const char *t : {"s", "i", "u", "b", "d", "B"})
    text = replace_all(text, std::string("type=\"") + t + "\" rw=\"1\"", std::string("type=\"") + t + "\" rw=\"2\"");
  return text;
}

inline std::string fault_code(int code) { return "<FaultCode>" + std::to_string(code) + "</FaultCode>"; }

// Number of times `needle` occurs in `hay`.
inline int count_of(const std::string &hay, const std::string &needle) {
  int n = 0;
  for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + needle.size())) ++n;
  return n;
}

// The Name texts of an answer, in order.
inline std::vector<std::string> names_in(const std::string &xml) {
  std::vector<std::string> out;
  for (size_t pos = xml.find("<Name>"); pos != std::string::npos; pos = xml.find("<Name>", pos + 6)) {
    const size_t end = xml.find("</Name>", pos);
    out.push_back(xml.substr(pos + 6, end - pos - 6));
  }
  return out;
}

class RpcTreeTest : public ::testing::Test {
 protected:
  // `scripted`: look device functions up through the global scope, so that
  // functions exported by the test executable stand in for chosen ones.
  // `tr098`: a TR-098 model text used instead of examples/param.xml.
  // `models`: the folder under examples/ whose two models are loaded instead
  // (the full standard trees are in "full/").
  void load(bool scripted = false, const std::string &tr098 = "", const std::string &models = "") {
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("SIMGW_STATE_DIR", dir_.file("gw/")));
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("VALMER_STORE", dir_.file("valmer.db")));
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("CPE_CONF_DIR", dir_.path()));
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("SIMGW_REBOOT", "record"));
    def_level = 0;
    if (std::getenv("RPCTEST_LOG")) {
      copy_field(log_file_path, dir_.file("cpe.log").c_str());
      log_out_mode = 0;
      if (init_logger() == 0) def_level = 4;
    }
    copy_field(agent_paths.attri_conf_path, dir_.file("attri.conf").c_str());
    copy_field(agent_paths.agent_conf_path, dir_.file("agent.conf").c_str());
    ASSERT_TRUE(testsupport::write_file(agent_paths.agent_conf_path, "http://127.0.0.1:1/\n\n\n0\n3600\n0000-00-00T00:00:00\n\n7547\n\n\n3\n\n0\n"));
    const std::string ex = std::string(CPE_SOURCE_DIR) + "/examples/" + models;
    std::string path098 = ex + "param.xml";
    if (!tr098.empty()) {
      path098 = dir_.file("param.xml");
      ASSERT_TRUE(testsupport::write_file(path098, tr098));
    }
    copy_field(agent_paths.param_conf_path, 100, path098.c_str());
    copy_field(agent_paths.param_conf_path + 100, 100, (ex + "param_tr181.xml").c_str());
    lib_ = dlopen(LIBDEV_PATH, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    if (scripted) {
      self_ = dlopen(nullptr, RTLD_NOW);
      ASSERT_NE(self_, nullptr);
      handle = self_;
    } else {
      handle = lib_;
    }
    reset_object_trees();
    ASSERT_EQ(init_object_tree(), 0);
    ASSERT_EQ(init_task_list(), 0);
    ASSERT_EQ(init_event_list(), 0);
    ASSERT_EQ(sem_init(&SEM_INFORM, 0, 0), 0);
  }
  void TearDown() override {
    testsupport::test_session().drop_received();
    if (testsupport::test_session().xmlroot) mxmlDelete(testsupport::test_session().xmlroot);
    testsupport::test_session().xmlroot = nullptr;
    init_task_list();
    del_event(EVENT_BOOTSTRAP);
    reset_object_trees();
    handle = nullptr;
    dev_lib_forget();  // the next library may come at the same handle
    if (self_) dlclose(self_);
    if (lib_) dlclose(lib_);
  }

  // What the session handler does with one received body; the dispatcher's result.
  int handle_body(const std::string &body) { return testsupport::dispatch_envelope(envelope(body)); }
  std::string answer() { return testsupport::serialized_answer(2000000); }
  // The Body of the answer, from its first child on.
  std::string answer_body() { return testsupport::body_content(answer()); }
  // Runs a request that must be answered with exactly one schema-valid message.
  std::string call(const std::string &body) {
    EXPECT_EQ(handle_body(body), 0) << body;
    EXPECT_EQ(testsupport::test_session().cpe_env_num, 1u);
    const std::string a = answer();
    EXPECT_EQ(count_of(a, "<SOAP-ENV:Envelope"), 1) << a;
    EXPECT_SCHEMA_VALID(a);
    return answer_body();
  }

  // Value the simulated gateway holds for a parameter, read as the agent would.
  std::string device_value(const char *path) {
    auto *prm = static_cast<TR_param *>(param_search(path));
    if (!prm) return "<no such parameter>";
    char text[256] = {};
    int32_t num = 0;
    const bool numeric = prm->type == 'i' || prm->type == 'u' || prm->type == 'b';
    if (call_dev_func(prm->dev_func, 0, numeric ? static_cast<void *>(&num) : text, prm->parent->locate) != 0)
      return "<read failed>";
    if (!numeric) return text;
    return prm->type == 'u' ? std::to_string(static_cast<uint32_t>(num)) : std::to_string(num);
  }

  std::vector<TR_param_attr> stored_records() {
    int count = 0;
    TR_param_attr *raw = nullptr;
    EXPECT_EQ(read_attr_conf(kAttrReadRecords, &count, &raw), 0);
    AttrRecords records(raw);
    std::vector<TR_param_attr> out;
    for (size_t i = 0; i < static_cast<size_t>(count); ++i) out.push_back(records[i]);
    return out;
  }
  std::vector<std::string> stored_names() {
    std::vector<std::string> out;
    for (const TR_param_attr &r : stored_records()) out.emplace_back(r.name);
    return out;
  }

  std::vector<std::string> tasks() {
    std::vector<std::string> out;
    for (task_list *t = cpe_task_list_head.next; t && t != &cpe_task_list_head; t = t->next) out.emplace_back(t->name);
    return out;
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for_each_event([&](event_list_node &n) { out.emplace_back(n.event_code); });
    return out;
  }
  int inform_posts() {
    int n = 0;
    while (n < 100 && sem_trywait(&SEM_INFORM) == 0) ++n;
    return n;
  }

  testsupport::TempDir dir_;
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env_;
  void *lib_ = nullptr;
  void *self_ = nullptr;
};

}  // namespace rpctest
