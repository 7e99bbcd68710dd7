#include "rpc/get_param_val.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/dev_lib.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "core/xml_layer.h"
#include "model/TRF_param.h"
#include "model/param_value.h"
#include "rpc/tree_rpc.h"
#include "transport/soap_text.h"
#include "transport/soaparser.h"
#include "transport/soapgen.h"

namespace {
constexpr LogSite kLogSite{"get_param_val", 8};

// Full names are held in 257-byte buffers on the wire side of the device.
constexpr size_t kMaxFullName = 256;
constexpr int kValueTextSize = 256;

constexpr char kResponse[] = "GetParameterValuesResponse";

// Parameters of one object, with `path` (the object's path) in front of each
// name; `who` names the caller in the log. 0 or 9002.
int add_object_params(std::string &list, int &param_num, TR_object *obj, const std::string &path,
                      const char *who) {
  std::string full = path;
  for (TR_param *prm = obj->first_param; prm; prm = prm->next) {
    full.resize(path.size());
    full += prm->name;
    if (full.size() > kMaxFullName) {
      LOG(1, "%s: full name longer than %zu characters: %s\n", who, kMaxFullName, full.c_str());
      return 9002;
    }
    if (gen_param_struct(list, prm, full.c_str()) != 0) return 9002;
    ++param_num;
    LOG(kLogPerName, "Gen parameter struct success, param_num = %d\n", param_num);
  }
  return 0;
}
// Room the entries for `name` will take, with a guess for each value
// (see treerpc::walk_room). 0 for a name that names nothing.
constexpr size_t kEntryFrame =
    sizeof("<ParameterValueStruct><Name></Name><Value xsi:type=\"xsd:unsignedInt\"></Value></ParameterValueStruct>") - 1;
constexpr size_t kValueGuess = 16;
constexpr size_t kPerValue = kEntryFrame + kValueGuess;

size_t expected_room(const char *name, size_t len) {
  if (len != 0 && name[len - 1] != '.') return kEntryFrame + len + kValueGuess;
  const std::string path = len == 0 ? served_root_path() : name;
  const auto *obj = static_cast<const TR_object *>(param_search(path.c_str()));
  if (!obj) return 0;
  return treerpc::params_room(obj, path.size(), kPerValue) +
         treerpc::walk_room(obj->next_layer, path.size(), 0, kPerValue);
}
}  // namespace

int gen_param_struct(std::string &list, TR_param *node, const char *full_name) {
  const char *xsd_type = xsd_type_of(node->type);
  if (!xsd_type) {
    LOG(1, "Don't support this data type\n");
    LOG(1, "get parameter %s value failed\n", full_name);
    return 9002;
  }
  char text[kValueTextSize] = {};
  int32_t num = 0;
  uint64_t wide = 0;
  const bool as_text = is_text_type(node->type);
  const bool as_wide = is_wide_type(node->type);
  TR_object *owner = node->parent;
  int rc = 0;
  if (node->rw == 1) {
    // Secrets read back empty and the device is never asked: a reader of the
    // tree must not learn a password, whatever the device would answer.
    LOG(kLogPerName, "Unreadable\n");
    if (node->type == 'd') copy_field(text, kUnknownTime);
  } else if (as_wide) {
    rc = read_wide_value(node, wide);
  } else {
    bool found_wide = false;
    const auto fn = devlib::param_fn(node->dev_func, node->fn_slot, false, found_wide);
    rc = fn ? fn(0, as_text ? static_cast<void *>(text) : &num, owner ? owner->locate : nullptr) : -1;
  }
  if (rc != 0) {
    LOG(1, "get parameter %s value failed\n", full_name);
    return 9002;
  }
  text[kValueTextSize - 1] = '\0';  // a device that filled the whole buffer
  std::string number;
  const char *out = text;
  if (!as_text) {
    if (as_wide)
      number = wide_text(node->type, wide);
    else
      number = node->type == 'u' ? std::to_string(static_cast<uint32_t>(num)) : std::to_string(num);
    out = number.c_str();
  }
  list += "<ParameterValueStruct><Name>";
  xml_append_escaped(list, full_name);
  list += "</Name><Value xsi:type=\"";
  list += xsd_type;
  list += "\">";
  xml_append_safe_escaped(list, out);
  list += "</Value></ParameterValueStruct>";
  LOG(kLogPerName, "get parameter %s value success\n", full_name);
  return 0;
}

int get_partialpath_value(std::string &list, int &count, TR_object *obj, const char *prefix) {
  if (!obj) return 0;
  if (treerpc::is_template(obj->name)) {
    obj = obj->next;
    if (!obj) return 0;
  }
  const std::string path = std::string(prefix) + obj->name + ".";
  if (path.size() > kMaxFullName) {
    LOG(1, "get_partialpath_value: object path longer than %zu characters: %s\n", kMaxFullName, path.c_str());
    return 9002;
  }
  if (add_object_params(list, count, obj, path, "get_partialpath_value") != 0) return 9002;
  int rc = get_partialpath_value(list, count, obj->next, prefix);
  if (rc == 0) rc = get_partialpath_value(list, count, obj->next_layer, path.c_str());
  return rc;
}

int gen_param_node(std::string &list, int &count, const char *name) {
  ParamLookup lookup;
  return gen_param_node(list, count, name, lookup);
}

int gen_param_node(std::string &list, int &count, const char *name, ParamLookup &lookup) {
  const size_t len = std::strlen(name);
  if (len == 0 || name[len - 1] == '.') {
    LOG(kLogPerName, "Partial name : %s\n", name);
    const std::string path = len == 0 ? served_root_path() : name;
    auto *obj = static_cast<TR_object *>(param_search(path.c_str()));
    if (!obj) {
      LOG(1, "Find Object failed\n");
      return 9005;
    }
    if (add_object_params(list, count, obj, path, "gen_param_node") != 0) return 9002;
    return get_partialpath_value(list, count, obj->next_layer, path.c_str()) != 0 ? 9002 : 0;
  }
  LOG(kLogPerName, "Full parameter name : %s\n", name);
  TR_param *prm = lookup.find(name);
  if (!prm) {
    LOG(1, "Find parameter: %s failed\n", name);
    return 9005;
  }
  if (gen_param_struct(list, prm, name) != 0) return 9002;
  ++count;
  return 0;
}

namespace {
// The names the request asks for, in order: read straight from the text
// when the parser could (see soap_pair), else the <string> children of its
// ParameterNames.
std::vector<const char *> requested_names(const cwmp::AcsSession &session, mxml_node_t *method) {
  if (method && method == session.received.method && session.received.names_read) return session.received.names;
  std::vector<const char *> names;
  mxml_node_t *list = method ? treerpc::child_named(method, "ParameterNames") : nullptr;
  for (mxml_node_t *c = xml_first_child_element(list); c; c = xml_next_sibling_element(c)) {
    const char *element = mxmlGetElement(c);
    LOG(kLogPerName, "node->value.element.anme : %s\n", element);
    if (std::strcmp(element, "string") == 0 || std::strcmp(element, "xsd:string") == 0)
      names.push_back(xml_get_text(c));
  }
  return names;
}

int answer_values(cwmp::AcsSession &session, mxml_node_t *method) {
  int param_num = 0;
  treerpc::AnswerScope scope(session);
  std::string answer;
  treerpc::open_answer(session, answer, kResponse);
  const size_t mark = answer.size();
  const std::vector<const char *> names = requested_names(session, method);
  size_t room = answer.size() + 256;  // the envelope's end and the list's tags
  bool only_parameters = true;         // one entry per name
  for (const char *name : names) {
    const size_t len = std::strlen(name);
    room += expected_room(name, len);
    if (len == 0 || name[len - 1] == '.') only_parameters = false;
  }
  answer.reserve(room);
  const treerpc::OpenedList opened =
      only_parameters && names.size() < INT32_MAX
          ? treerpc::open_list(answer, "ParameterValueStruct", static_cast<int>(names.size()), true)
          : treerpc::OpenedList{};
  ParamLookup lookup;
  for (const char *name : names) {
    const int code = gen_param_node(answer, param_num, name, lookup);
    if (code != 0) {
      LOG(1, "generate parameter value node failed\n");
      if (!gen_method_fault(session, "GetParameterValues", code)) return -1;
      scope.keep();
      return 0;
    }
    LOG(kLogPerName, "generate parameter value node success\n");
  }
  LOG(4, "GetParameterValues: %zu names, %d values\n", names.size(), param_num);
  if (treerpc::finish_answer(session, answer, mark, kResponse, "ParameterValueStruct", param_num, true, opened) != 0)
    return -1;
  scope.keep();
  return 0;
}
}  // namespace

int process_get_param_val(cwmp::AcsSession &session, mxml_node_t *method) {
  return treerpc::answer_with(session, method, answer_values);
}
