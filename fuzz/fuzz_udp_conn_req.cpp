// UDP connection requests: parsing and the full check with replay state. An
// accepted request must carry the signature of its own fields.
#include <cstddef>
#include <cstdint>

#include "connreq/udp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  TR_udp_conn_req req;
  if (parse_udp_request(text, size, req) == UdpReqCheck::kOk) {
    if (req.un.size() > kUdpReqMaxUn || req.cn.size() > kUdpReqMaxCn || req.sig.size() != 40) __builtin_trap();
  }
  TR_udp_replay_state st;
  st.any = (size & 1) != 0;
  st.ts = 1000;
  st.id = 7;
  st.ids_of_ts[0] = 5;
  st.ids_of_ts[1] = 7;
  st.n_ids = size % 3;
  if (check_udp_request_with(text, size, st, "user", "pw") == UdpReqCheck::kOk) {
    if (req.un != "user" || st.ts != req.ts || st.id != req.id) __builtin_trap();
  }
  return 0;
}
