#include "rpc/object.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/dev_lib.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "core/xml_layer.h"
#include "model/TRF_param.h"
#include "rpc/tree_rpc.h"
#include "tasks/cpe_task_list.h"
#include "transport/soapgen.h"

namespace {
constexpr LogSite kLogSite{"object", 8};

int method_fault(cwmp::AcsSession &session, const char *method, int code) {
  if (!gen_method_fault(session, method, code)) {
    LOG(1, "Generate %s fault %d failed\n", method, code);
    return -1;
  }
  return 0;
}

// Decimal instance number of an instance node's name; -1 when it is not one.
long instance_number(const char *name) {
  // Without this test an empty name would pass the loop and come back as 0.
  if (!*name) return -1;
  long n = 0;
  for (const char *c = name; *c; ++c) {
    if (*c < '0' || *c > '9') return -1;
    n = n * 10 + (*c - '0');
    // The upper bound keeps the result within the int32_t that process_delobj passes to the
    // device.
    if (n > INT32_MAX) return -1;
  }
  return n;
}
}  // namespace

// Needs both elements, in either order. On 0 the path has at least one character, which
// process_addobj relies on when it looks at the last one; the key may be empty. An overlong key is
// cut and accepted, unlike an overlong path.
int get_argument_val(mxml_node_t *method, char (&path)[kObjectPathSize], char (&key)[kParamKeySize]) {
  path[0] = '\0';
  key[0] = '\0';
  mxml_node_t *c = xml_first_child_element(method);
  if (!c) {
    LOG(1, "empty method body\n");
    return -1;
  }
  bool have_path = false;
  bool have_key = false;
  for (; c && !(have_path && have_key); c = xml_next_sibling_element(c)) {
    const char *element = mxmlGetElement(c);
    if (std::strcmp(element, "ObjectName") == 0) {
      const char *text = xml_get_text(c);
      if (!*text) {
        LOG(1, "argument ObjectName is empty\n");
        return -1;
      }
      // A cut path could name another object: refuse it whole.
      if (!copy_field(path, text)) {
        LOG(1, "argument ObjectName longer than %d characters\n", kObjectPathSize - 1);
        return -1;
      }
      have_path = true;
    } else if (std::strcmp(element, "ParameterKey") == 0) {
      if (!copy_field(key, xml_get_text(c))) LOG(2, "ParameterKey longer than %d characters, cut\n", kParamKeySize - 1);
      have_key = true;
    }
  }
  if (!(have_path && have_key)) {
    LOG(1, "Only have one argument or none in ACS request\n");
    return -1;
  }
  return 0;
}

int set_param_key_device(cwmp::AcsSession &session, int reboot_already_queued, const char *key, const char *method) {
  LOG(4, "******Get into set_param_key_device,param_key = %s\n", key);
  char buf[kParamKeySize];
  copy_field(buf, key ? key : "");
  const int rc = call_dev_func(lib_section.pk_dev_func, 1, buf, nullptr);
  int code = 0;
  switch (rc) {
    case 0:
      LOG(4, "set param_key to device success and doesn't need reboot!\n");
      return 0;
    case 1:
      if (!reboot_already_queued && add_task_list(TASK_DEV_REBOOT, nullptr) != 0) {
        LOG(1, "add task list error\n");
        code = 9002;
        break;
      }
      LOG(4, "set param_key to device success and need reboot!\n");
      return 0;
    case -2:
      LOG(1, "set param_key value invalid !\n");
      code = 9007;
      break;
    default:
      LOG(1, "set param_key unknown error!\n");
      code = 9002;
      break;
  }
  return method_fault(session, method, code) == 0 ? 1 : -1;
}

int process_addobj(cwmp::AcsSession &session, mxml_node_t *method) {
  static const char kMethod[] = "AddObject";
  treerpc::AnswerScope scope(session);
  char path[kObjectPathSize];
  char key[kParamKeySize];
  int fault = 0;
  int status = 0;
  int32_t instance = 0;
  TR_object *table = nullptr;

  // NOLINTNEXTLINE(bugprone-branch-clone): each refusal is its own case, some logged
  if (!method || get_argument_val(method, path, key) != 0) {
    fault = 9005;
  } else if (path[std::strlen(path) - 1] != '.') {
    LOG(4, "ObjectName is not a partial name\n");
    fault = 9005;
  } else if (!(table = static_cast<TR_object *>(param_search(path)))) {
    fault = 9005;
  } else if (treerpc::is_instance_name(table->name)) {
    LOG(1, "Object path is invalid!\n");
    fault = 9005;
  } else if (table->rw == 0) {
    fault = 9001;
  }
  if (fault == 0) {
    LOG(4, "max instance num is %d\n", table->max);
    TR_object *tmpl = table->next_layer;
    LOG(4, "object name is %s\n", tmpl ? tmpl->name : "");
    if (!tmpl || std::strcmp(tmpl->name, "0") != 0) {
      LOG(1, "in param.xml the %s the next layer obj name is not \"0\"!\n", table->name);
      fault = 9002;
    }
    if (fault == 0) {
      int exist = 0;
      for (TR_object *c = tmpl->next; c; c = c->next) ++exist;
      LOG(4, "device exist multi num is %d\n", exist);
      if (exist >= table->max) {
        LOG(1, "device exist multi object num is equal to or more than max isntance!\n");
        fault = 9004;
      }
    }
  }
  if (fault == 0) {
    LOG(4, "Start call func to add object\n");
    LOG(4, "obj_dev_func name: %s\n", table->obj_dev_func);
    const int rc = call_dev_func(table->obj_dev_func, 0, &instance, table->locate);
    LOG(4, "call device function end\n");
    if (rc == 0) {
      LOG(4, "add object to device success and doesn't need reboot!\n");
    } else if (rc == 1) {
      if (add_task_list(TASK_DEV_REBOOT, nullptr) != 0) {
        LOG(1, "add task list error\n");
        fault = 9002;
      } else {
        LOG(4, "add object to device success and need reboot!\n");
        status = 1;
      }
    } else {
      LOG(1, "add object to device fail!\n");
      fault = 9002;
    }
  }
  // An instance number the tree cannot name ("0" is the template) is a device fault.
  if (fault == 0 && instance <= 0) {
    LOG(1, "device gave the invalid instance number %d\n", instance);
    fault = 9002;
  }
  if (fault == 0 && add_object_tree(instance, table) != 0) fault = 9002;
  if (fault != 0) {
    if (method_fault(session, kMethod, fault) != 0) return -1;
    scope.keep();
    return 0;
  }
  LOG(4, "status:%d\n", status);
  const int key_rc = set_param_key_device(session, status, key, kMethod);
  if (key_rc == 1) {
    LOG(1, "have fault code !\n");
    scope.keep();
    return 0;
  }
  if (key_rc != 0) return -1;

  mxml_node_t *resp = gen_soap_frame(session, "AddObjectResponse");
  if (!resp) LOG(1, "build new element for xml tree failed\n");
  if (resp && !treerpc::add_int(resp, "InstanceNumber", instance)) {
    LOG(1, "build new element for xml tree\n");
    resp = nullptr;
  }
  if (resp && !treerpc::add_int(resp, "Status", status)) {
    LOG(1, "Build new element(status) for xml tree\n");
    resp = nullptr;
  }
  if (!resp) {
    scope.discard();
    if (method_fault(session, kMethod, 9002) != 0) return -1;
    scope.keep();
    return 0;
  }
  LOG(4, "Generate add object response success\n");
  scope.keep();
  return 0;
}

int process_delobj(cwmp::AcsSession &session, mxml_node_t *method) {
  static const char kMethod[] = "DeleteObject";
  treerpc::AnswerScope scope(session);
  char path[kObjectPathSize];
  char key[kParamKeySize];
  int fault = 0;
  int status = 0;
  int32_t instance = 0;
  TR_object *inst = nullptr;
  TR_object *table = nullptr;

  const size_t len = (method && get_argument_val(method, path, key) == 0) ? std::strlen(path) : 0;
  if (len == 0 || path[len - 1] != '.' || !(inst = static_cast<TR_object *>(param_search(path)))) {
    fault = 9005;
  } else if (!treerpc::is_instance_name(inst->name) || instance_number(inst->name) < 0) {
    LOG(1, "delete object path is invalid!\n");
    fault = 9005;
  } else {
    instance = static_cast<int32_t>(instance_number(inst->name));
    // The table path: the instance path without its last name.
    const std::string p(path, len - 1);
    const size_t dot = p.rfind('.');
    if (dot == std::string::npos) {
      fault = 9005;
    } else {
      const std::string table_path = p.substr(0, dot + 1);
      table = static_cast<TR_object *>(param_search(table_path.c_str()));
      if (!table) fault = 9005;
      else if (table->rw == 0) fault = 9001;
    }
  }
  if (fault == 0) {
    LOG(4, "Start call func to delete object\n");
    const int rc = call_dev_func(table->obj_dev_func, 1, &instance, inst->locate);
    if (rc == 0) {
      LOG(4, "Delete object to device success and doesn't need reboot!\n");
    } else if (rc == 1) {
      status = 1;
      if (add_task_list(TASK_DEV_REBOOT, nullptr) != 0) {
        LOG(1, "add task list error\n");
        fault = 9002;
      } else {
        LOG(4, "Delete object to device success and need reboot!\n");
      }
    } else {
      LOG(1, "Delete object to device fail\n");
      fault = 9002;
    }
  }
  if (fault != 0) {
    if (method_fault(session, kMethod, fault) != 0) return -1;
    scope.keep();
    return 0;
  }
  LOG(4, "status:%d\n", status);
  const int key_rc = set_param_key_device(session, status, key, kMethod);
  if (key_rc == 1) {
    scope.keep();
    return 0;
  }
  if (key_rc != 0) return -1;
  if (del_attri_conf(path, inst) != 0) {
    LOG(1, "delete parameter path in attri_conf fail!\n");
    return -1;
  }
  del_object(table, inst);
  mxml_node_t *resp = gen_soap_frame(session, "DeleteObjectResponse");
  if (!resp) {
    LOG(1, "build new element for xml tree fail!\n");
    return -1;
  }
  if (!treerpc::add_int(resp, "Status", status)) {
    LOG(1, "build new text failed\n");
    return -1;
  }
  scope.keep();
  return 0;
}
