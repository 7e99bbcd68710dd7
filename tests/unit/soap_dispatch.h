// The session handler's treatment of one received envelope, for handler tests.
#pragma once

#include <string>

#include "rpc/method_table.h"
#include "transport/soaparser.h"
#include "transport/soapgen.h"
#include "test_session.h"

namespace testsupport {

// Parses `text`, reads its header and dispatches its method into a fresh
// `testsupport::test_session().xmlroot`; the dispatcher's result, or -100/-101 when parsing or the
// answer document fails.
inline int dispatch_envelope(std::string text) {
  if (testsupport::test_session().xmlroot) mxmlDelete(testsupport::test_session().xmlroot);
  testsupport::test_session().xmlroot = nullptr;
  testsupport::test_session().cpe_env_num = 0;
  if (get_head_method(testsupport::test_session(), text.data()) != 0) return -100;
  if (!gen_xml_header(testsupport::test_session())) return -101;
  process_soap_head(testsupport::test_session());
  return process_method(testsupport::test_session());
}

// The answer in `testsupport::test_session().xmlroot` as it would be sent ("" when it does not fit `cap`).
inline std::string serialized_answer(size_t cap) {
  std::string buf(cap, '\0');
  const int n = soap_serialize(testsupport::test_session().xmlroot, buf.data(), static_cast<int>(buf.size()));
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

// The inside of the Body of a serialised message, from its first child on.
inline std::string body_content(const std::string &message) {
  const size_t open = message.find('>', message.find("<SOAP-ENV:Body"));
  const size_t close = message.find("</SOAP-ENV:Body>");
  return open == std::string::npos || close == std::string::npos
             ? message
             : message.substr(open + 1, close - open - 1);
}

}  // namespace testsupport
