#include "rpc/set_param_val.h"

#include <semaphore.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/dev_lib.h"
#include "core/event_list.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "core/xml_layer.h"
#include "model/TRF_param.h"
#include "model/param_value.h"
#include "rpc/tree_rpc.h"
#include "tasks/cpe_task_list.h"
#include "transport/soapgen.h"

namespace {
constexpr LogSite kLogSite{"set_param_val", 8};

struct param_entry {
  mxml_node_t *name = nullptr;
  mxml_node_t *value = nullptr;
  TR_param *node = nullptr;
  int fault = 0;
  ParamValue value_for_device;
};

struct request_state {
  std::vector<param_entry> param_struct;
  short status = 0;
  short error = 0;
  mxml_node_t *pk = nullptr;
};

// An entry without a Name reads as an empty name, which check_entry answers with 9005, so a
// missing element needs no case of its own.
const char *entry_name(const param_entry &e) { return e.name ? xml_get_text(e.name) : ""; }

void free_param_struct(request_state &st) {
  LOG(4, "param struct num : %d\n", static_cast<int>(st.param_struct.size()));
  st.param_struct.clear();
  st.param_struct.shrink_to_fit();
}

// Count between '[' and ']' of an array type; -1 when there is none.
long declared_count(const char *array_type) {
  const char *open = array_type ? std::strchr(array_type, '[') : nullptr;
  const char *close = open ? std::strchr(open, ']') : nullptr;
  if (!close || close == open + 1) return -1;
  long n = 0;
  for (const char *c = open + 1; c < close; ++c) {
    if (*c < '0' || *c > '9') return -1;
    n = n * 10 + (*c - '0');
    // Leaving as soon as the limit is passed keeps a long row of digits from overflowing n. The
    // caller only needs to see that the value is too large.
    if (n > kMaxSetParamEntries) return n;
  }
  return n;
}

// Parse: 0, or -1 when the request is to be dropped.
int get_param_value(mxml_node_t *method, request_state &st) {
  LOG(4, "Start get name value\n");
  mxml_node_t *list = nullptr;
  // The first element of each name is used and later repeats are ignored. A missing key is
  // allowed, but without a list there is no count and the request is dropped.
  for (mxml_node_t *c = xml_first_child_element(method); c; c = xml_next_sibling_element(c)) {
    if (!list && treerpc::named(c, "ParameterList")) {
      LOG(4, "Find parameter list\n");
      list = c;
    } else if (!st.pk && treerpc::named(c, "ParameterKey")) {
      LOG(4, "Find Parameter key node\n");
      st.pk = c;
    }
  }
  const long n = declared_count(list ? xml_get_attr(list, ":arrayType") : nullptr);
  if (n < 0) {
    LOG(1, "parameter list without array count\n");
    return -1;
  }
  if (n > kMaxSetParamEntries) {
    LOG(1, "Memory is not enough\n");
    return -1;
  }
  try {
    // The declared count fixes the number of entries. If fewer structs follow, the remaining
    // entries keep null nodes and later fail with 9005; if more follow, the request is dropped
    // below.
    st.param_struct.resize(static_cast<size_t>(n));
  } catch (const std::bad_alloc &) {
    LOG(1, "Memory is not enough\n");
    return -1;
  }
  size_t filled = 0;
  for (mxml_node_t *s = xml_first_child_element(list); s; s = xml_next_sibling_element(s)) {
    if (!treerpc::named(s, "ParameterValueStruct")) continue;
    if (filled == st.param_struct.size()) {
      LOG(1, "more parameter structs than the declared %ld\n", n);
      return -1;
    }
    param_entry &e = st.param_struct[filled++];
    for (mxml_node_t *c = xml_first_child_element(s); c; c = xml_next_sibling_element(c)) {
      if (std::strcmp(mxmlGetElement(c), "Name") == 0) e.name = c;
      else if (std::strcmp(mxmlGetElement(c), "Value") == 0) e.value = c;
    }
  }
  LOG(4, "finished get param name and value\n");
  return 0;
}

int check_entry(param_entry &e) {
  const char *name = entry_name(e);
  LOG(4, "Parameter: %s\n", name);
  const size_t len = std::strlen(name);
  if (len == 0 || name[len - 1] == '.') return 9005;
  e.node = static_cast<TR_param *>(param_search(name));
  if (!e.node) return 9005;
  const char *type_attr = e.value ? xml_get_attr(e.value, ":type") : nullptr;
  if (!type_attr) return 9006;
  const char *colon = std::strchr(type_attr, ':');
  const char *type = colon ? colon + 1 : type_attr;
  LOG(4, "param type: %s\n", type);
  const char letter = type_of_xsd(type);
  if (!letter) {
    LOG(1, "Don't support this data type\n");
    return 9006;
  }
  LOG(4, "short type: %c\n", letter);
  LOG(4, "short type: %c\n", e.node->type);
  if (!type_accepts(e.node->type, letter)) return 9006;
  LOG(4, "param writeable: %d\n", e.node->rw);
  if (e.node->rw == 0) return 9008;
  return 0;
}

void valid_param(request_state &st) {
  // A parameter named twice has no one value to take: every later naming is
  // an invalid argument and nothing is written.
  std::unordered_set<const TR_param *> named;
  for (param_entry &e : st.param_struct) {
    e.fault = check_entry(e);
    if (e.node && !named.insert(e.node).second) {
      LOG(1, "parameter %s named more than once\n", entry_name(e));
      e.fault = 9003;
    }
    if (e.fault != 0) st.error = 1;
  }
}

// Turns the received text into what the device takes: 0, 9002 or 9007.
int convert_value(param_entry &e) {
  const int rc = parse_param_value(e.node->type, xml_get_text(e.value), e.value_for_device);
  if (rc == 9002) LOG(1, "Don't support this data type\n");
  return rc;
}

// Every value is converted before the first write, so a value the agent can
// already see is wrong never leaves the others half applied.
void convert_values(request_state &st) {
  for (param_entry &e : st.param_struct) {
    e.fault = convert_value(e);
    if (e.fault != 0) st.error = 1;
  }
}

void set_param_val(request_state &st) {
  for (param_entry &e : st.param_struct) {
    ParamValue &v = e.value_for_device;
    int rc;
    if (is_wide_type(e.node->type)) {
      rc = write_wide_value(e.node, v.wide);
    } else {
      void *data = is_text_type(e.node->type) ? static_cast<void *>(v.text.data()) : static_cast<void *>(&v.num);
      rc = call_dev_func(e.node->dev_func, 1, data, e.node->parent ? e.node->parent->locate : nullptr);
    }
    switch (rc) {
      case 0:
        break;
      case 1:
        st.status = 1;
        if (add_task_list(TASK_DEV_REBOOT, nullptr) != 0) {
          LOG(1, "add task list error\n");
          // The change would never take effect: report it rather than Status 1.
          e.fault = 9002;
          st.error = 1;
        }
        break;
      case 2:
        if (add_task_list(TASK_DEV_DIAGNOSTIC, nullptr) != 0) {
          LOG(1, "add task list error\n");
          e.fault = 9002;
          st.error = 1;
        }
        break;
      case 3:
        if (add_event(EVENT_BOOTSTRAP, "") == 0) post_inform();
        break;
      case -2:
        e.fault = 9007;
        st.error = 1;
        break;
      default:
        e.fault = 9002;
        st.error = 1;
        break;
    }
  }
}

int gen_fault_response(cwmp::AcsSession &session, request_state &st) {
  mxml_node_t *fault = gen_method_fault(session, "SetParameterValues", 9003);
  bool ok = fault != nullptr;
  for (const param_entry &e : st.param_struct) {
    if (!ok) break;
    if (e.fault != 0) ok = gen_para_fault(fault, "SetParameterValues", entry_name(e), e.fault) != nullptr;
  }
  if (ok) LOG(4, "Gen fault response success\n");
  LOG(4, "Start free param struct\n");
  free_param_struct(st);
  LOG(4, "Free param struct success\n");
  return ok ? 0 : -1;
}

int gen_setparamval_resp(cwmp::AcsSession &session, request_state &st) {
  free_param_struct(st);
  mxml_node_t *resp = gen_soap_frame(session, "SetParameterValuesResponse");
  if (!resp || !treerpc::add_int(resp, "Status", st.status)) return -1;
  LOG(4, "generate response success\n");
  return 0;
}
}  // namespace

int process_set_param_val(cwmp::AcsSession &session, mxml_node_t *method) {
  request_state st;
  LOG(4, "start process set parameter value\n");
  LOG(4, "start get param name and value\n");
  if (!method || get_param_value(method, st) != 0) {
    free_param_struct(st);
    return -1;
  }
  treerpc::AnswerScope scope(session);
  valid_param(st);
  if (!st.error) convert_values(st);
  if (!st.error) set_param_val(st);
  int rc;
  if (st.error) {
    rc = gen_fault_response(session, st);
  } else {
    LOG(4, "Set parameter value\n");
    if (st.pk) {
      std::string key = xml_get_text(st.pk);
      int scratch = 0;
      call_dev_func(lib_section.pk_dev_func, 1, key.data(), &scratch);
    }
    rc = gen_setparamval_resp(session, st);
  }
  if (rc == 0) scope.keep();
  return rc;
}
