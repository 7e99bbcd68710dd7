#include "rpc/transfer_util.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/global_res.h"
#include "core/logger.h"
#include "core/xml_layer.h"
#include "transport/soapgen.h"

namespace {
constexpr LogSite kLogSite{"download", 8};

// The standard's "unknown time", for transfers that have not happened yet.
constexpr const char *kUnknownTime = "0001-01-01T00:00:00Z";

// Formats before creating the element, so a failed format_time adds nothing to parent. Zero never
// reaches format_time.
bool time_element(mxml_node_t *parent, const char *name, uint32_t seconds) {
  char text[kTimeBufSize];
  const char *value = kUnknownTime;
  if (seconds != 0) {
    if (format_time(static_cast<long>(seconds), text, sizeof text) != 0) return false;
    value = text;
  }
  mxml_node_t *e = mxmlNewElement(parent, name);
  return e && mxmlNewOpaque(e, value);
}

}  // namespace

const char *transfer_local_name(mxml_node_t *node) {
  const char *full = node ? mxmlGetElement(node) : nullptr;
  if (!full) return nullptr;
  const char *colon = std::strchr(full, ':');
  return colon ? colon + 1 : full;
}

// The value is clamped as long long before it is narrowed, so 4294967295 gives 2147483647 instead
// of wrapping to -1, while -1 comes out as 0xFFFFFFFF.
uint32_t transfer_parse_int(const char *text) {
  if (!text) return 0;
  char *end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  return static_cast<uint32_t>(static_cast<int32_t>(v));
}

// When an argument is repeated, the last one with text wins. On 9003 the fields filled before the
// overlong one keep their new values.
int read_transfer_args(mxml_node_t *method, const TransferTextArg *texts, size_t n_texts, const TransferIntArg *ints,
                       size_t n_ints) {
  for (mxml_node_t *n = xml_first_child_element(method); n; n = xml_next_sibling_element(n)) {
    const char *name = transfer_local_name(n);
    const char *text = xml_get_text(n);
    if (!name || !*text) continue;
    for (size_t i = 0; i < n_ints; ++i)
      if (std::strcmp(name, ints[i].name) == 0) *ints[i].value = transfer_parse_int(text);
    for (size_t i = 0; i < n_texts; ++i) {
      if (std::strcmp(name, texts[i].name) != 0) continue;
      if (!copy_field(texts[i].field, texts[i].size, text)) {
        LOG(1, "Argument %s longer than %zu characters\n", texts[i].name, texts[i].size - 1);
        return 9003;
      }
    }
  }
  return 0;
}

bool gen_transfer_resp(cwmp::AcsSession &session, const char *name, int status, uint32_t start_time, uint32_t complete_time) {
  mxml_node_t *method = gen_soap_frame(session, name);
  mxml_node_t *st = method ? mxmlNewElement(method, "Status") : nullptr;
  if (!st || !mxmlNewInteger(st, status) || !time_element(method, "StartTime", start_time) ||
      !time_element(method, "CompleteTime", complete_time)) {
    LOG(1, "generate download response argnment failed\n");
    return false;
  }
  return true;
}
