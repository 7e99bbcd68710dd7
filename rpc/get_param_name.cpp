#include "rpc/get_param_name.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "core/logger.h"
#include "core/xml_layer.h"
#include "model/TRF_param.h"
#include "rpc/tree_rpc.h"
#include "transport/soap_text.h"
#include "transport/soapgen.h"

namespace {
constexpr LogSite kLogSite{"get_param_name", 8};

// Names are held in 260-byte buffers.
constexpr size_t kMaxName = 259;

constexpr char kResponse[] = "GetParameterNamesResponse";

// Entries in the answer being built; session handler thread only.
int size = 0;

// An object's path and its escaped form, made once for all its entries.
struct Prefix {
  explicit Prefix(std::string p) : path(std::move(p)) { xml_append_escaped(escaped, path); }
  std::string path;
  std::string escaped;
};

// Adds one ParameterInfoStruct named `prefix` + `leaf`: 0 or -1 (also for a
// name too long to hold).
int add_info(std::string &list, const Prefix &prefix, std::string_view leaf, int writable) {
  // The limit applies to the raw name, not its escaped form: a 250-character prefix takes a leaf
  // of 9 characters (259) but not of 10. Testing before the first append leaves the list and the
  // counter untouched on refusal.
  if (prefix.path.size() + leaf.size() > kMaxName) {
    LOG(1, "parameter name longer than %zu characters: %s%.*s\n", kMaxName, prefix.path.c_str(),
        static_cast<int>(leaf.size()), leaf.data());
    return -1;
  }
  list += "<ParameterInfoStruct><Name>";
  list += prefix.escaped;
  // The leaf is empty for an object's own entry, whose name is just the prefix with its final dot.
  xml_append_escaped(list, leaf);
  list += writable ? "</Name><Writable>1</Writable></ParameterInfoStruct>"
                   : "</Name><Writable>0</Writable></ParameterInfoStruct>";
  ++size;
  return 0;
}

// Stops at the first name that does not fit. Entries added before it stay in the list, so a caller
// must give up the whole text on -1.
int add_params(std::string &list, TR_object *obj, const Prefix &prefix) {
  for (TR_param *prm = obj->first_param; prm; prm = prm->next)
    if (add_info(list, prefix, prm->name, prm->rw > 0) != 0) return -1;
  return 0;
}

// The arguments: 0, or a fault code.
int get_param_names(mxml_node_t *method, std::string &path, int &next_level) {
  LOG(4, "GetParameterNames start to get arguments\n");
  bool have_path = false;
  bool have_level = false;
  // Reading ends once both arguments were seen. Until then a repeated element overwrites the
  // earlier one, and unknown elements are passed over.
  for (mxml_node_t *c = xml_first_child_element(method); c && !(have_path && have_level);
       c = xml_next_sibling_element(c)) {
    const char *element = mxmlGetElement(c);
    if (std::strcmp(element, "ParameterPath") == 0) {
      path = xml_get_text(c);
      if (path.size() > kMaxName) {
        LOG(1, "ParameterPath longer than %zu characters\n", kMaxName);
        return 9005;
      }
      have_path = true;
    } else if (std::strcmp(element, "NextLevel") == 0) {
      const char *text = xml_get_text(c);
      if (!*text) {
        LOG(1, "no NextLevel in ACS request");
        return 9005;
      }
      next_level = treerpc::parse_flag(text);
      if (next_level < 0) return 9005;
      have_level = true;
    }
  }
  if (!(have_path && have_level)) {
    LOG(2, "there is no correct parameter for GetParameterNames\n");
    return 9005;
  }
  LOG(4, "param_path=%s**nextlevel=%d, GetParameterNames end\n", path.c_str(), next_level);
  return 0;
}

// sizeof counts the terminating null of the literal, hence the minus one. The 0 in it stands for
// either flag, as both are one character.
constexpr size_t kPerInfo = sizeof("<ParameterInfoStruct><Name></Name><Writable>0</Writable></ParameterInfoStruct>") - 1;

// Reserves what a whole-subtree walk from `obj` (an object at `path_len`
// characters, with its own entry) adds to `list`.
void reserve_walk(std::string &list, const TR_object *obj, size_t path_len) {
  // This sets capacity only: too low an estimate costs a reallocation, not a wrong answer.
  list.reserve(list.size() + kPerInfo + path_len + treerpc::params_room(obj, path_len, kPerInfo) +
               treerpc::walk_room(obj->next_layer, path_len, kPerInfo, kPerInfo) + 256);
}

// Returns 0 or the fault code to send. An empty path means the served root, a final dot an object,
// and anything else a single parameter.
int gen_param_list(std::string &list, const std::string &path, int next_level) {
  if (path.empty()) {
    if (next_level) {
      LOG(4, "parameter path at top level\n");
      LOG(4, "writable:%d\n", served_root()->rw > 0);
      return add_info(list, Prefix(served_root_path()), {}, served_root()->rw > 0) == 0 ? 0 : 9002;
    }
    reserve_walk(list, served_root(), std::strlen(served_root_path()));
    // The prefix is empty because the walk appends the root's own name and dot itself.
    return get_param_obj_path(served_root(), "", list);
  }
  if (treerpc::ends_with_dot(path)) {
    LOG(4, "parameter path is partial path\n");
    // param_search gives an untyped pointer. The final dot is what justifies the cast to an object
    // here and to a parameter further down, so the casts must stay in their branches.
    auto *obj = static_cast<TR_object *>(param_search(path.c_str()));
    if (!obj) {
      LOG(1, "partial path search parameter path failure\n");
      return 9005;
    }
    if (next_level) {
      LOG(4, "arg next_level is 1 and object name: %s!\n", obj->name);
      // With next_level set, the object itself gets no entry: its parameters come first, then its
      // direct children. Under "A.B." a child "1" is listed as "A.B.1.", and nothing below it.
      if (add_params(list, obj, Prefix(path)) != 0) return 9002;
      for (TR_object *c = obj->next_layer; c; c = c->next) {
        if (treerpc::is_template(c->name)) continue;
        if (add_info(list, Prefix(path + c->name + "."), {}, c->rw > 0) != 0) return 9002;
      }
      return 0;
    }
    reserve_walk(list, obj, path.size());
    const Prefix whole(path);
    // The object's entry and parameters are added here rather than by get_param_obj_path, which
    // would go on to the object's siblings too.
    if (add_info(list, whole, {}, obj->rw > 0) != 0 || add_params(list, obj, whole) != 0) return 9002;
    return get_param_obj_path(obj->next_layer, path.c_str(), list);
  }
  LOG(3, "ACS request parameter path is full path\n");
  // A full name has no next level, so this is refused before the lookup, whether or not the
  // parameter exists.
  if (next_level) return 9003;
  auto *prm = static_cast<TR_param *>(param_search(path.c_str()));
  if (!prm) {
    LOG(1, "full path search parameter path failure\n");
    return 9005;
  }
  return add_info(list, Prefix(path), {}, prm->rw > 0) == 0 ? 0 : 9002;
}

int fault(cwmp::AcsSession &session, int code) {
  if (!gen_method_fault(session, "GetParameterNames", code)) return -1;
  return 0;
}
}  // namespace

namespace {
// The walk with the path so far (and its escaped form) grown by each
// object's name and cut back in place: no strings are made per object of a
// walk over thousands. Its lines name the function get_param_obj_path, as
// the walk's lines always did.
int get_param_obj_path(TR_object *obj, Prefix &at, std::string &list) {
  if (!obj) return 0;
  if (treerpc::is_template(obj->name)) {
    obj = obj->next;
    if (!obj) return 0;
  }
  const size_t path_at = at.path.size(), escaped_at = at.escaped.size();
  const auto enter = [&] {
    at.path.append(obj->name).push_back('.');
    xml_append_escaped(at.escaped, obj->name);
    at.escaped.push_back('.');
  };
  const auto leave = [&] {
    at.path.resize(path_at);
    at.escaped.resize(escaped_at);
  };
  enter();
  // The walk's lines (three an object at level 4) go out as text, not
  // through printf: the same lines as LOG(4, "%s\n", ...) and the others.
  LOG_TEXT(4, "", at.path.data(), at.path.size());
  int rc = add_info(list, at, {}, obj->rw > 0) != 0 || add_params(list, obj, at) != 0 ? 9002 : 0;
  if (rc == 0 && obj->next) {
    LOG_TEXT(4, "obj->next is not NULL!", "", 0);
    // The siblings (and their subtrees) come before this object's own children.
    leave();
    if (get_param_obj_path(obj->next, at, list) != 0) rc = 9002;
    enter();
  }
  if (rc == 0 && obj->next_layer) {
    LOG_TEXT(4, "obj->next_layer: ", obj->next_layer->name, std::strlen(obj->next_layer->name));
    if (get_param_obj_path(obj->next_layer, at, list) != 0) rc = 9002;
  }
  leave();
  return rc;
}
}  // namespace

int get_param_obj_path(TR_object *obj, const char *prefix, std::string &list) {
  Prefix at{std::string(prefix)};
  return get_param_obj_path(obj, at, list);
}

namespace {
int answer_names(cwmp::AcsSession &session, mxml_node_t *method) {
  std::string path;
  int next_level = 0;
  treerpc::AnswerScope scope(session);
  const int arg_fault = method ? get_param_names(method, path, next_level) : 9005;
  if (arg_fault != 0) {
    LOG(4, "Get param names fault, then generate soap fault\n");
    const int rc = fault(session, arg_fault);
    if (rc == 0) scope.keep();
    return rc;
  }
  size = 0;
  LOG(4, "Start to generate GetParameterNames Response xml\n");
  std::string answer;
  treerpc::open_answer(session, answer, kResponse);
  const size_t mark = answer.size();
  const int code = gen_param_list(answer, path, next_level);
  if (code != 0) {
    LOG(4, "generate parameter list failed, then generate soap fault\n");
    const int rc = fault(session, code);
    if (rc == 0) scope.keep();
    return rc;
  }
  if (treerpc::finish_answer(session, answer, mark, kResponse, "ParameterInfoStruct", size, true) != 0) return -1;
  LOG(4, "END generate GetParameterNames Response xml\n");
  scope.keep();
  return 0;
}
}  // namespace

int process_getparamname(cwmp::AcsSession &session, mxml_node_t *method) {
  return treerpc::answer_with(session, method, answer_names);
}
