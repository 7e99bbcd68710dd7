// The HTTP response parser with its cookies and challenges, followed by the
// request that the parsed state produces.
#include <semaphore.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/agent_conf.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "session/event.h"
#include "transport/httpgen.h"
#include "transport/httparser.h"
#include "transport/soapgen.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  def_level = 0;
  char dir[] = "/tmp/fuzz_httparser.XXXXXX";
  if (!mkdtemp(dir)) return -1;
  const std::string d(dir);
  setenv("VALMER_STORE", (d + "/store.db").c_str(), 1);
  copy_field(agent_conf_path, (d + "/agent.conf").c_str());
  TR_agent_conf conf{};
  copy_field(conf.acs_url, "http://127.0.0.1:7547/acs");
  copy_field(conf.acs_username, "cpe");
  copy_field(conf.acs_password, "secret");
  set_agent_conf(&conf);
  sem_init(&SEM_INFORM, 0, 0);
  init_event_list();
  copy_field(acs_ip, "127.0.0.1");
  copy_field(acs_path, "/acs");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  clear_session_cookies();
  set_cookie = 0;
  cookie_version = 0;
  auth_status = 0;
  nonce_count = 0;
  const std::string text(reinterpret_cast<const char *>(data), size);
  const int rc = parse_http_header(text.c_str());
  if (rc < 0 || rc > 9 || rc == 5) __builtin_trap();
  for (const TR_cookie &c : session_cookie_array)
    if (!std::memchr(c.name, 0, sizeof c.name) || !std::memchr(c.value, 0, sizeof c.value)) __builtin_trap();

  std::vector<char> buf(16384);
  mxml_node_t *tree = gen_xml_header();
  if (save_to_sendbuf(tree, buf.data(), static_cast<int>(buf.size())) < 0 && xmlroot) mxmlDelete(xmlroot);
  xmlroot = nullptr;

  if (rc == STATUS_NEED_REDIRECTD) {
    del_event(EVENT_CONNECTION_REQUEST);
    while (sem_trywait(&SEM_INFORM) == 0) {
    }
    TR_agent_conf conf{};
    copy_field(conf.acs_url, "http://127.0.0.1:7547/acs");
    copy_field(conf.acs_username, "cpe");
    copy_field(conf.acs_password, "secret");
    set_agent_conf(&conf);
  }
  return 0;
}
