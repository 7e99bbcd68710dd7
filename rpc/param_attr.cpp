#include "rpc/param_attr.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/global_res.h"
#include "core/logger.h"
#include "core/xml_layer.h"
#include "model/TRF_param.h"
#include "model/param_attri.h"
#include "rpc/tree_rpc.h"
#include "transport/soap_text.h"
#include "transport/soapgen.h"

namespace {
constexpr LogSite kLogSite{"param_attr", 8};

// Names are held in 260-byte fields (TR_param_attr, TR_set_para_attr_struct).
constexpr size_t kMaxName = 259;
// Access lists are held in the node's 66-byte field.
constexpr size_t kMaxAccessList = 65;
constexpr const char *kSetMethod = "SetParameterAttributes";

int set_fault(cwmp::AcsSession &session, int code) {
  if (!gen_method_fault(session, kSetMethod, code)) {
    LOG(1, "Gen_set_param_name_fault_code failed.\n");
    return -1;
  }
  return 0;
}

int set_empty_response(cwmp::AcsSession &session) {
  if (!gen_soap_frame(session, "SetParameterAttributesResponse")) {
    LOG(1, "Generate SetParameterAttributesResponse error\n");
    return -1;
  }
  return 0;
}

// Applies `change` to every parameter at or after `obj` and below: 0 or -1.
// Same visiting order as every partial-path walk: the object's parameters,
// its later siblings, then its subtree.
int get_param_obj_path(TR_object *obj, const std::string &prefix, TR_set_para_attr_struct *change) {
  if (!obj) return 0;
  // A template is passed over by moving to its next sibling, so neither its parameters nor its
  // subtree are visited. When it was the last sibling, nothing is left to do.
  if (treerpc::is_template(obj->name)) {
    obj = obj->next;
    if (!obj) return 0;
  }
  // The name is taken after the template step, so it belongs to the object really visited. With
  // prefix "A." and an object "B" the path is "A.B.", and a parameter "x" becomes "A.B.x".
  const std::string path = prefix + obj->name + ".";
  for (TR_param *prm = obj->first_param; prm; prm = prm->next) {
    const std::string full = path + prm->name;
    LOG(4, "spattr->name:%s\n", full.c_str());
    if (handle_conf(full.c_str(), prm, change) != 0) return -1;
  }
  // Siblings share the parent's prefix while the subtree gets this object's own path; swapping the
  // two would give handle_conf wrong full names. An error ends the walk at once.
  if (get_param_obj_path(obj->next, prefix, change) != 0) return -1;
  return get_param_obj_path(obj->next_layer, path, change);
}

// 0, or the fault code of the first parameter that refuses the change.
int notirw_walk(TR_object *obj, const std::string &prefix) {
  // Checks without changing anything, so that a refusal is known before any attribute is written.
  // It returns a plain fault code and leaves building the fault to parse_partialpath_notirw.
  if (!obj) return 0;
  if (treerpc::is_template(obj->name)) {
    obj = obj->next;
    if (!obj) return 0;
  }
  const std::string path = prefix + obj->name + ".";
  for (TR_param *prm = obj->first_param; prm; prm = prm->next) {
    const std::string full = path + prm->name;
    LOG(4, "param_name_bk1:%s\n", full.c_str());
    // The full name must fit the fixed name fields: 259 characters pass, 260 are refused. Testing
    // it here keeps such a name from turning up later, when changes are already being applied.
    if (full.size() > kMaxName) {
      LOG(1, "parameter name longer than %zu characters: %s\n", kMaxName, full.c_str());
      return 9002;
    }
    if (prm->noti_rw == 0) {
      LOG(1, "tr_param->name:%s  noti_rw = %d\n", prm->name, prm->noti_rw);
      return 9009;
    }
  }
  // The first code found wins: the subtree is looked at after all later siblings have passed.
  const int rc = notirw_walk(obj->next, prefix);
  return rc != 0 ? rc : notirw_walk(obj->next_layer, path);
}

// Decimal number with an optional sign and nothing else.
bool parse_int(const char *text, long &out) {
  // The digits are checked by hand because strtol alone would also take leading blanks and stop
  // quietly at trailing text, reading "1x" as 1. A lone sign is refused by the next test.
  const char *digits = (*text == '-' || *text == '+') ? text + 1 : text;
  if (!*digits) return false;
  for (const char *c = digits; *c; ++c)
    if (*c < '0' || *c > '9') return false;
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would make a
  // good number look too large.
  errno = 0;
  out = std::strtol(text, nullptr, 10);
  return errno != ERANGE;
}

// Parses and checks one struct: 0, or the fault code.
int parse_set_param_attr_struct(cwmp::AcsSession &session, mxml_node_t *st, TR_set_para_attr_struct &out) {
  mxml_node_t *child[5] = {};
  int n = 0;
  for (mxml_node_t *c = xml_first_child_element(st); c && n < 5; c = xml_next_sibling_element(c)) child[n++] = c;
  if (n < 5) {
    LOG(1, "SetParameterAttributesStruct with %d arguments\n", n);
    return 9003;
  }
  const char *name = xml_get_text(child[0]);
  if (!*name) {
    LOG(4, "An empty string 2\n");
    name = served_root_path();
  }
  if (std::strlen(name) > kMaxName) {
    LOG(1, "parameter name longer than %zu characters\n", kMaxName);
    return 9003;
  }
  copy_field(out.name, name);
  const size_t len = std::strlen(name);
  if (name[len - 1] == '.') {
    LOG(4, "This is a partial path name:%s\n", name);
    auto *obj = static_cast<TR_object *>(param_search(name));
    if (!obj) {
      LOG(1, "Error parameter name.\n");
      return 9005;
    }
    for (TR_param *prm = obj->first_param; prm; prm = prm->next) {
      if (std::strlen(name) + std::strlen(prm->name) > kMaxName) {
        LOG(1, "parameter name longer than %zu characters: %s%s\n", kMaxName, name, prm->name);
        return 9002;
      }
      if (prm->noti_rw == 0) {
        LOG(1, "tr_param->name:%s  noti_rw = %d\n", prm->name, prm->noti_rw);
        return 9009;
      }
    }
    const int rc = parse_partialpath_notirw(session, obj->next_layer, name);
    if (rc != 0) return rc;
  } else {
    LOG(4, "It is a full name:%s\n", name);
    auto *prm = static_cast<TR_param *>(param_search(name));
    if (!prm) {
      LOG(1, "Error parameter name.\n");
      return 9005;
    }
    if (prm->noti_rw == 0) {
      LOG(1, "tr_param->name:%s  noti_rw = %d\n", prm->name, prm->noti_rw);
      return 9009;
    }
  }
  const char *noti_change = xml_get_text(child[1]);
  out.NotificationChange = treerpc::parse_flag(noti_change);
  if (out.NotificationChange < 0) {
    LOG(1, "Error value of NotificationChange: %s\n", noti_change);
    return 9003;
  }
  out.Notification = 0;
  if (out.NotificationChange) {
    long v = -1;
    if (!parse_int(xml_get_text(child[2]), v) || v < 0 || v > 2) {
      LOG(1, "Error value of Notification: %ld\n", v);
      return 9003;
    }
    out.Notification = static_cast<int>(v);
    LOG(4, "The value of Notification is: %d\n", out.Notification);
    LOG(4, "2nd The value of Notification is: %d\n", out.Notification);
  }
  const char *acl_change = xml_get_text(child[3]);
  out.AccessListChange = treerpc::parse_flag(acl_change);
  if (out.AccessListChange < 0) {
    LOG(1, "Accelist_change error: %s.\n", acl_change);
    return 9003;
  }
  LOG(4, "The value of AccessListChange is:%d\n", out.AccessListChange);
  if (out.AccessListChange) {
    mxml_node_t *first = xml_first_child_element(child[4]);
    const char *acl = first ? xml_get_text(first) : xml_get_text(child[4]);
    if (std::strlen(acl) > kMaxAccessList) {
      LOG(1, "access list longer than %zu characters\n", kMaxAccessList);
      return 9003;
    }
    copy_field(out.AccessList, acl);
  }
  return 0;
}

// Applies one struct that has passed parse_set_param_attr_struct, which guarantees a name that is
// not empty. A full name touches one parameter; a partial path touches the object's own parameters
// and then everything below it. The first refusal by handle_conf ends the work with a nonzero
// result.
int get_setattr_struct(TR_set_para_attr_struct &s) {
  const size_t len = std::strlen(s.name);
  if (s.name[len - 1] != '.') {
    auto *prm = static_cast<TR_param *>(param_search(s.name));
    return prm ? handle_conf(s.name, prm, &s) : -1;
  }
  auto *obj = static_cast<TR_object *>(param_search(s.name));
  if (!obj) return -1;
  for (TR_param *prm = obj->first_param; prm; prm = prm->next) {
    const std::string full = std::string(s.name) + prm->name;
    LOG(4, "name:%s\n", full.c_str());
    if (handle_conf(full.c_str(), prm, &s) != 0) return -1;
  }
  return get_param_obj_path(obj->next_layer, s.name, &s);
}

// Searches for the name as a substring, so an element with a namespace prefix matches too. Other
// children before the first match are passed over.
mxml_node_t *find_struct_after(mxml_node_t *list) {
  for (mxml_node_t *c = xml_first_child_element(list); c; c = xml_next_sibling_element(c))
    if (std::strstr(mxmlGetElement(c), "SetParameterAttributesStruct")) return c;
  return nullptr;
}
}  // namespace

int parse_partialpath_notirw(cwmp::AcsSession &session, TR_object *obj, const char *prefix) {
  const int code = notirw_walk(obj, prefix ? prefix : "");
  if (code == 0) return 0;
  if (!gen_method_fault(session, kSetMethod, code)) {
    LOG(1, "Gen_method_code failed.\n");
    return -1;
  }
  return -3;
}

int process_set_para_attr(cwmp::AcsSession &session, mxml_node_t *method) {
  treerpc::AnswerScope scope(session);
  mxml_node_t *list = method ? xml_find_element(method, "ParameterList") : nullptr;
  if (!list) {
    LOG(4, "Can't find ParameterList node\n");
    const int rc = set_empty_response(session);
    if (rc == 0) scope.keep();
    return rc;
  }
  mxml_node_t *first = find_struct_after(list);
  if (!first) {
    LOG(4, "The ParameterList of SetParameterAttributes request has no parameters in this envelope\n");
    const int rc = set_empty_response(session);
    if (rc == 0) scope.keep();
    return rc;
  }
  int num = 0;
  for (mxml_node_t *s = first; s; s = xml_next_sibling_element(s)) ++num;
  LOG(4, "The num of SetParameterAttributesStruct is :%d\n", num);
  std::vector<TR_set_para_attr_struct> spattr;
  try {
    spattr.assign(static_cast<size_t>(num), TR_set_para_attr_struct{});
  } catch (const std::bad_alloc &) {
    LOG(1, "Malloc memory for TR_set_para_attr_struct failed.\n");
    return -1;
  }
  LOG(4, "malloc spattr :%d\n", static_cast<int>(sizeof(TR_set_para_attr_struct) * spattr.size()));

  int i = 0;
  for (mxml_node_t *s = first; s; s = xml_next_sibling_element(s), ++i) {
    int code = parse_set_param_attr_struct(session, s, spattr[static_cast<size_t>(i)]);
    if (code == -3) {
      LOG(1, "Generate fault code already.\n");
      scope.keep();
      return 0;
    }
    if (code == -1) {
      LOG(1, "Parse set parameter attributes struct failed.\n");
      return -1;
    }
    if (code != 0) {
      if (set_fault(session, code) != 0) {
        LOG(1, "Parse set parameter attributes struct failed.\n");
        return -1;
      }
      LOG(1, "Generate fault code already.\n");
      scope.keep();
      return 0;
    }
  }
  for (TR_set_para_attr_struct &s : spattr) {
    if (get_setattr_struct(s) != 0) {
      LOG(4, "free spattr:%d\n", num);
      if (set_fault(session, 9002) != 0) return -1;
      scope.keep();
      return 0;
    }
  }
  LOG(4, "free spattr:%d\n", num);
  const int rc = set_empty_response(session);
  if (rc == 0) scope.keep();
  return rc;
}

// The name is escaped before it joins the text, because the answer is built as raw XML. The return
// value is 0 in both branches, so callers need not test it.
int gen_get_para_attr_struct(std::string &list, std::string_view name, int notification, const char *access_list) {
  list += "<ParameterAttributeStruct><Name>";
  xml_append_escaped(list, name);
  list += "</Name>";
  soap_text_int_element(list, "Notification", notification);
  // An empty access list is an array without entries, not one empty string.
  if (access_list == nullptr || *access_list == '\0') {
    list += "<AccessList SOAP-ENC:arrayType=\"xsd:string[0]\" /></ParameterAttributeStruct>";
    return 0;
  }
  list += "<AccessList SOAP-ENC:arrayType=\"xsd:string[1]\">";
  soap_text_element(list, "string", access_list);
  list += "</AccessList></ParameterAttributeStruct>";
  return 0;
}

namespace {
// Entries for the parameters of `obj`, named `path` + parameter name: the
// new count, or -1 for a name too long to hold.
int add_object_attri(std::string &list, TR_object *obj, const std::string &path, int count) {
  // One string is reused for all names: it is cut back to the path and the next name is appended.
  // For path "A." it goes from "A.x" to "A." to "A.y", which saves building the path anew each
  // time.
  std::string full = path;
  for (TR_param *prm = obj->first_param; prm; prm = prm->next) {
    full.resize(path.size());
    full += prm->name;
    if (full.size() > kMaxName) {
      LOG(1, "parameter name longer than %zu characters: %s\n", kMaxName, full.c_str());
      return -1;
    }
    gen_get_para_attr_struct(list, full, prm->noti, prm->access_list);
    ++count;
  }
  return count;
}
}  // namespace

// The count is handed through the recursion, so each step adds to what came before it; a null
// object returns it unchanged. A -1 from any level is passed straight up, and the text already
// appended to `list` stays there for the caller to drop.
int get_partialpath_attri(std::string &list, TR_object *obj, const char *prefix, int count) {
  if (!obj) return count;
  if (treerpc::is_template(obj->name)) {
    obj = obj->next;
    if (!obj) return count;
  }
  const std::string path = std::string(prefix) + obj->name + ".";
  count = add_object_attri(list, obj, path, count);
  if (count < 0) return -1;
  count = get_partialpath_attri(list, obj->next, prefix, count);
  if (count < 0) return -1;
  return get_partialpath_attri(list, obj->next_layer, path.c_str(), count);
}

namespace {
constexpr char kGetResponse[] = "GetParameterAttributesResponse";

int answer_attri(cwmp::AcsSession &session, mxml_node_t *method) {
  treerpc::AnswerScope scope(session);
  LOG(4, "Before generate SOAP part\n");
  std::string answer;
  treerpc::open_answer(session, answer, kGetResponse);
  const size_t mark = answer.size();
  mxml_node_t *names = nullptr;
  if (!xml_first_child_element(method)) {
    LOG(4, "This GetParameterAttributes request have no arguments nodes, only have method node\n");
  } else if (!(names = xml_find_element(method, "ParameterNames"))) {
    LOG(4, "Not find <ParameterNames> node in GetParameterAttributes request soap envelope\n");
  }
  if (names && !xml_first_child_element(names)) LOG(4, "The ParameterNames of GetParameterAttributes has no parameters\n");
  int struct_num = 0;
  for (mxml_node_t *c = xml_first_child_element(names); c; c = xml_next_sibling_element(c)) ++struct_num;
  if (struct_num > 0) LOG(4, "struct_num = %d\n", struct_num);

  // Nothing asked: an empty list, the response always carries one.
  int count = 0;
  int fault = 0;
  for (mxml_node_t *c = xml_first_child_element(names); c && fault == 0; c = xml_next_sibling_element(c)) {
    const char *name = xml_get_text(c);
    if (!*name) {
      LOG(4, "An empty string\n");
      name = served_root_path();
    }
    const size_t len = std::strlen(name);
    if (name[len - 1] == '.') {
      LOG(4, "This partial path name is :%s\n", name);
      auto *obj = static_cast<TR_object *>(param_search(name));
      if (!obj) {
        LOG(1, "Not find parameter:%s\n", name);
        fault = 9005;
        break;
      }
      LOG(4, "Find  out parameter:%s\n", name);
      const int next = add_object_attri(answer, obj, name, count);
      if (next >= 0) count = get_partialpath_attri(answer, obj->next_layer, name, next);
      if (next < 0 || count < 0) fault = 9002;
    } else {
      LOG(4, "This is a full parameter name\n");
      LOG(4, "The full parameter name : %s\n", name);
      auto *prm = static_cast<TR_param *>(param_search(name));
      if (!prm) {
        LOG(1, "Can't find parameter:%s\n", name);
        fault = 9005;
        break;
      }
      LOG(4, "Find out parameter:%s\n", name);
      gen_get_para_attr_struct(answer, name, prm->noti, prm->access_list);
      ++count;
    }
  }
  if (fault != 0) {
    if (!gen_method_fault(session, "GetParameterAttributes", fault)) {
      LOG(1, "Generate parameter name fault code failed.\n");
      return -1;
    }
    scope.keep();
    return 0;
  }
  // This list has never carried an xsi:type; peers have seen it so.
  if (treerpc::finish_answer(session, answer, mark, kGetResponse, "ParameterAttributeStruct", count, false) != 0) return -1;
  scope.keep();
  return 0;
}
}  // namespace

int process_get_para_attr(cwmp::AcsSession &session, mxml_node_t *method) { return treerpc::answer_with(session, method, answer_attri); }
