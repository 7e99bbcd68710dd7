// The SOAP parser and the dispatcher over the whole method table, with the
// answer serialised as it would be sent.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/logger.h"
#include "transport/soapgen.h"
#include "transport/soaparser.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  def_level = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  cpe_env_num = 0;
  if (get_head_method(text.data()) == 0) {
    gen_xml_header();
    process_soap_head(p[0].head);
    if (process_method(p[0].method) == 0) {
      std::vector<char> out(size * 2 + 4096);
      if (soap_serialize(xmlroot, out.data(), static_cast<int>(out.size())) < 0) __builtin_trap();
    }
    mxmlDelete(xmlroot);
    xmlroot = nullptr;
  }
  delete_xmltop();
  return 0;
}
