// AddObject and DeleteObject through the parser and the dispatcher: device
// first, then the tree, the ParameterKey, and the stored attributes.
#include <string>
#include <vector>

#include "rpc_scripted_device.h"
#include "rpc_tree_fixture.h"

using namespace rpctest;

namespace {

// A null key leaves the ParameterKey element out altogether, which the faults test needs; an empty
// string would send an empty element instead.
std::string add(const std::string &path, const char *key = "k") {
  std::string body = "<cwmp:AddObject><ObjectName>" + path + "</ObjectName>";
  if (key) body += std::string("<ParameterKey>") + key + "</ParameterKey>";
  return body + "</cwmp:AddObject>";
}
std::string del(const std::string &path, const char *key = "k") {
  std::string body = "<cwmp:DeleteObject><ObjectName>" + path + "</ObjectName>";
  if (key) body += std::string("<ParameterKey>") + key + "</ParameterKey>";
  return body + "</cwmp:DeleteObject>";
}
// Builds the complete body, so comparing with it also rules out anything extra around the
// response.
std::string add_ok(int instance, int status) {
  return "<cwmp:AddObjectResponse><InstanceNumber>" + std::to_string(instance) + "</InstanceNumber><Status>" +
         std::to_string(status) + "</Status></cwmp:AddObjectResponse>";
}
std::string del_ok(int status) {
  return "<cwmp:DeleteObjectResponse><Status>" + std::to_string(status) + "</Status></cwmp:DeleteObjectResponse>";
}

// The final dot is part of the path: AddObject on the same name without it is refused with 9005.
const char kWan[] = "InternetGatewayDevice.WANDevice.";

// The count includes the template, so a table with one instance gives 2. A null table gives 0
// instead of crashing.
int child_count_of(TR_object *t) {
  int n = 0;
  for (TR_object *c = t ? t->next_layer : nullptr; c; c = c->next) ++n;
  return n;
}

class ObjectRpc : public RpcTreeTest {
 protected:
  // Pass paths that end with a dot, since the result is cast to an object unchecked. A path that
  // is not in the tree gives null.
  TR_object *obj(const std::string &path) { return static_cast<TR_object *>(param_search(path.c_str())); }
  // Reads the key back from the device, with 0 as the read operation and no locate. The buffer
  // starts zeroed, so a read that fills in nothing returns "".
  std::string device_key() {
    char buf[256] = {};
    call_dev_func(lib_section.pk_dev_func, 0, buf, nullptr);
    return buf;
  }
};

// The table starts with instance 1, so the adds give 2, 3 and 4. The ParameterKey read from the
// device after each step shows whether the request got as far as storing it.
TEST_F(ObjectRpc, AddAndDeleteWithTheSimulatedGateway) {
  load();
  EXPECT_EQ(call(add(kWan, "add-key")), add_ok(2, 0));
  ASSERT_NE(obj("InternetGatewayDevice.WANDevice.2."), nullptr);
  // A new instance brings the template's nested tables with it, not just its parameters.
  EXPECT_NE(obj("InternetGatewayDevice.WANDevice.2.WANConnectionDevice."), nullptr);
  EXPECT_EQ(device_key(), "add-key");
  EXPECT_TRUE(tasks().empty());
  EXPECT_EQ(call(add(kWan)), add_ok(3, 0));
  EXPECT_EQ(call(add(kWan)), add_ok(4, 0));
  // Full (max 4): refused before the device is asked.
  const std::string full = call(add(kWan, "full-key"));
  EXPECT_NE(full.find(fault_code(9004)), std::string::npos) << full;
  // The key is still the default "k" of the previous add, so a refused request leaves it alone.
  EXPECT_EQ(device_key(), "k");

  // Deleting 3 frees one place but not its number: instance 4 keeps its own, and the next add gets
  // 5.
  EXPECT_EQ(call(del("InternetGatewayDevice.WANDevice.3.", "del-key")), del_ok(0));
  EXPECT_EQ(obj("InternetGatewayDevice.WANDevice.3."), nullptr);
  EXPECT_NE(obj("InternetGatewayDevice.WANDevice.4."), nullptr);
  EXPECT_EQ(device_key(), "del-key");
  // The device's own list follows: the next add fills the room again.
  EXPECT_EQ(call(add(kWan)), add_ok(5, 0));
}

TEST_F(ObjectRpc, DeleteRemovesTheSubtreeAndItsStoredAttributes) {
  load();
  // The path is built one level at a time because the nested tables of a new instance are empty;
  // each add creates the parent that the next one needs.
  ASSERT_EQ(call(add(kWan)), add_ok(2, 0));
  ASSERT_EQ(call(add("InternetGatewayDevice.WANDevice.2.WANConnectionDevice.")), add_ok(1, 0));
  ASSERT_EQ(call(add("InternetGatewayDevice.WANDevice.2.WANConnectionDevice.1.WANIPConnection.")), add_ok(1, 0));
  const std::string inner = "InternetGatewayDevice.WANDevice.2.WANConnectionDevice.1.WANIPConnection.1.Name";
  const std::string kept = "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.Name";
  // Two of the names lie below instance 2 and one below instance 1, so the delete must drop two
  // stored entries and keep the third. The literal is wrapped because the braced list needs a
  // single type.
  for (const std::string &n : {inner, kept, std::string("InternetGatewayDevice.WANDevice.2.WANConnectionNumberOfEntries")}) {
    ASSERT_EQ(call("<cwmp:SetParameterAttributes><ParameterList><SetParameterAttributesStruct><Name>" + n +
                   "</Name><NotificationChange>1</NotificationChange><Notification>1</Notification>"
                   "<AccessListChange>0</AccessListChange><AccessList/></SetParameterAttributesStruct>"
                   "</ParameterList></cwmp:SetParameterAttributes>"),
              "<cwmp:SetParameterAttributesResponse />");
  }
  ASSERT_EQ(stored_names().size(), 3u);
  EXPECT_EQ(call(del("InternetGatewayDevice.WANDevice.2.")), del_ok(0));
  EXPECT_EQ(obj("InternetGatewayDevice.WANDevice.2."), nullptr);
  EXPECT_EQ(param_search(inner.c_str()), nullptr);
  // The surviving entry shows that the removal goes by the deleted path and does not clear the
  // whole store.
  EXPECT_EQ(stored_names(), std::vector<std::string>{kept});
  // Tree and file agree after a restart of the model.
  reset_object_trees();
  ASSERT_EQ(init_object_tree(), 0);
  // The tree was rebuilt, so a notification of 1 can have come back only from the stored
  // attributes.
  EXPECT_EQ(static_cast<TR_param *>(param_search(kept.c_str()))->noti, 1);
}

// The table must still have two children after each row, the template and instance 1. A read-only
// object gives 9001; the other rows give 9005.
TEST_F(ObjectRpc, BadRequestsGiveTheirFaultAndChangeNothing) {
  load();
  const std::string huge = "InternetGatewayDevice." + std::string(300, 'W') + ".";
  const struct {
    const char *what;
    std::string body;
    int code;
  } cases[] = {
      {"add on an instance", add("InternetGatewayDevice.WANDevice.1."), 9005},
      {"add without dot", add("InternetGatewayDevice.WANDevice"), 9005},
      {"add unknown", add("InternetGatewayDevice.Nope."), 9005},
      {"add on the template", add("InternetGatewayDevice.WANDevice.0."), 9005},
      {"add without key", add(kWan, nullptr), 9005},
      {"add without arguments", "<cwmp:AddObject/>", 9005},
      {"add with empty name", add(""), 9005},
      {"add with a huge name", add(huge), 9005},
      {"add on a read-only object", add("InternetGatewayDevice.DeviceInfo."), 9001},
      {"delete a table", del(kWan), 9005},
      {"delete unknown instance", del("InternetGatewayDevice.WANDevice.9."), 9005},
      {"delete without dot", del("InternetGatewayDevice.WANDevice.1"), 9005},
      {"delete without key", del("InternetGatewayDevice.WANDevice.1.", nullptr), 9005},
      {"delete a huge name", del(huge + "1."), 9005},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string body = call(c.body);
    EXPECT_NE(body.find(fault_code(c.code)), std::string::npos) << body;
    EXPECT_EQ(body.find("Response"), std::string::npos) << body;
    EXPECT_EQ(child_count_of(obj(kWan)), 2);
  }
}

class ObjectRpcScripted : public ObjectRpc {
 protected:
  // The scripted functions are installed after load, because loading fills these fields from the
  // model.
  void SetUp() override {
    scripted::reset();
    load(true);
    copy_field(obj(kWan)->obj_dev_func, "rpct_obj");
    copy_field(lib_section.pk_dev_func, "rpct_key");
  }
};

// A result of 1 means success with a reboot, and negative values are failures. When the device
// wants a reboot the Status is 1; when the key alone wants one it stays 0, yet dev_reboot is still
// queued. If both want it, one task is enough. A key failure does not undo the add: children 0, 1
// and 7 remain.
TEST_F(ObjectRpcScripted, DeviceAndKeyAnswers) {
  const struct {
    const char *what;
    int add_result;
    int32_t instance;
    int key_result;
    std::string expected;  // whole body, or a fault code
    int children_after;    // template included
    std::vector<std::string> tasks;
  } cases[] = {
      {"reboot needed", 1, 7, 0, add_ok(7, 1), 3, {"dev_reboot"}},
      {"key needs a reboot too", 1, 7, 1, add_ok(7, 1), 3, {"dev_reboot"}},
      {"only the key needs a reboot", 0, 7, 1, add_ok(7, 0), 3, {"dev_reboot"}},
      {"number already in the tree", 0, 1, 0, fault_code(9002), 2, {}},
      {"number 0", 0, 0, 0, fault_code(9002), 2, {}},
      {"device failure", -1, 7, 0, fault_code(9002), 2, {}},
      {"device refuses", -2, 7, 0, fault_code(9002), 2, {}},
      {"key refused as invalid: instance stays", 0, 7, -2, fault_code(9007), 3, {}},
      {"key failure", 0, 7, -1, fault_code(9002), 3, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh tree and an empty task list, so instance 7 from one row can't
    // affect the next. The script is reset before its results are set, which also clears the
    // recorded calls.
    reset_object_trees();
    ASSERT_EQ(init_object_tree(), 0);
    copy_field(obj(kWan)->obj_dev_func, "rpct_obj");
    copy_field(lib_section.pk_dev_func, "rpct_key");  // reloading the model reset it
    ASSERT_EQ(init_task_list(), 0);
    scripted::reset();
    scripted::obj.result = c.add_result;
    scripted::obj.instance = c.instance;
    scripted::key.result = c.key_result;
    const std::string body = call(add(kWan, "kk"));
    // Faults are searched for inside the body, while successful answers must match in full.
    if (c.expected.rfind("<FaultCode>", 0) == 0) EXPECT_NE(body.find(c.expected), std::string::npos) << body;
    else EXPECT_EQ(body, c.expected);
    EXPECT_EQ(child_count_of(obj(kWan)), c.children_after);
    EXPECT_EQ(tasks(), c.tasks);
    // Exactly one call, an add ("0:"), also in the rows that fail: no delete is sent to the device
    // afterwards.
    ASSERT_EQ(scripted::obj.calls.size(), 1u);
    EXPECT_EQ(scripted::obj.calls[0].substr(0, 2), "0:");
  }
}

TEST_F(ObjectRpcScripted, FullTableIsRefusedWithoutAskingTheDevice) {
  TR_object *t = obj(kWan);
  // Instances 2 to 4 join instance 1 directly in the tree, filling it without any device call that
  // would blur the checks below.
  for (int n = 2; n <= 4; ++n) ASSERT_EQ(add_object_tree(n, t), 0);
  const std::string body = call(add(kWan));
  EXPECT_NE(body.find(fault_code(9004)), std::string::npos) << body;
  EXPECT_TRUE(scripted::obj.calls.empty());
  EXPECT_TRUE(scripted::key.calls.empty());
}

// Here the key is stored before the instance leaves the tree, so a refused key keeps it there even
// though the device has already accepted the delete. With AddObject a refused key also leaves the
// new instance in place.
TEST_F(ObjectRpcScripted, DeleteHandsTheInstanceAndItsLocateToTheDevice) {
  const struct {
    const char *what;
    int del_result;
    int key_result;
    std::string expected;
    bool gone;
    std::vector<std::string> tasks;
  } cases[] = {
      {"done", 0, 0, del_ok(0), true, {}},
      {"reboot needed", 1, 0, del_ok(1), true, {"dev_reboot"}},
      {"device failure", -1, 0, fault_code(9002), false, {}},
      {"key refused: instance stays", 0, -2, fault_code(9007), false, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    reset_object_trees();
    ASSERT_EQ(init_object_tree(), 0);
    copy_field(obj(kWan)->obj_dev_func, "rpct_obj");
    copy_field(lib_section.pk_dev_func, "rpct_key");  // reloading the model reset it
    ASSERT_EQ(init_task_list(), 0);
    scripted::reset();
    scripted::obj.result = c.del_result;
    scripted::key.result = c.key_result;
    const std::string body = call(del("InternetGatewayDevice.WANDevice.1."));
    if (c.expected.rfind("<FaultCode>", 0) == 0) EXPECT_NE(body.find(c.expected), std::string::npos) << body;
    else EXPECT_EQ(body, c.expected);
    EXPECT_EQ(obj("InternetGatewayDevice.WANDevice.1.") == nullptr, c.gone);
    // The recorded call reads as operation 1, instance 1 and the locate 1,0,0,0. It is expected in
    // the failing rows too, since the device is asked first.
    EXPECT_EQ(scripted::obj.calls, std::vector<std::string>{"1:1@1,0,0,0"});
    EXPECT_EQ(tasks(), c.tasks);
  }
}

}  // namespace
