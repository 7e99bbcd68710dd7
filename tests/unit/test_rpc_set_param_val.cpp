// SetParameterValues through the parser and the dispatcher: checks before any
// write, conversions, device answers and the tasks, events and ParameterKey
// they lead to. The simulated gateway answers unless a test scripts one.
#include <algorithm>
#include <string>
#include <vector>

#include "rpc_scripted_device.h"
#include "rpc_tree_fixture.h"
#include "test_session.h"

using namespace rpctest;

namespace {

// Builds SetParameterValues requests from name, type and value triples and follows them to the
// device. The request list is read first, and an unreadable one gets no answer; then the
// parameters are checked, and a single bad one stops all writes; then the values are written, and
// the ParameterKey is handed over only if the writes succeeded. SetParamVal checks this against
// the simulated gateway by reading values back. SetParamValScripted gives three parameters and the
// key scripted functions, so that call logs show what was asked of the device and chosen results
// show how status, tasks and events follow.
struct P {
  std::string name;
  std::string type;  // xsd type; empty: no type attribute
  std::string value;
};

// A negative declared takes the array size from params; any other value is sent as it is, to make
// the size disagree with the list. A null key leaves the element out, which is not the same as an
// empty key. Values go into the XML unescaped, so they must not contain markup characters.
std::string spv(const std::vector<P> &params, const char *key = "key1", int declared = -1) {
  std::string body = "<cwmp:SetParameterValues><ParameterList SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[" +
                     std::to_string(declared < 0 ? static_cast<int>(params.size()) : declared) + "]\">";
  for (const P &p : params) {
    body += "<ParameterValueStruct><Name>" + p.name + "</Name><Value";
    if (!p.type.empty()) body += " xsi:type=\"" + p.type + "\"";
    body += ">" + p.value + "</Value></ParameterValueStruct>";
  }
  body += "</ParameterList>";
  if (key) body += std::string("<ParameterKey>") + key + "</ParameterKey>";
  return body + "</cwmp:SetParameterValues>";
}

const char kStun[] = "InternetGatewayDevice.ManagementServer.STUNServerAddress";
const char kMaxKeep[] = "InternetGatewayDevice.ManagementServer.STUNMaximumKeepAlivePeriod";  // int
const char kMinKeep[] = "InternetGatewayDevice.ManagementServer.STUNMinimumKeepAlivePeriod";  // unsignedInt
const char kUpgrades[] = "InternetGatewayDevice.ManagementServer.UpgradesManaged";            // boolean
const char kNtp[] = "InternetGatewayDevice.Time.NTPServer1";
const char kMtu[] = "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.MaxMTUSize";

std::string status_body(int status) {
  return "<cwmp:SetParameterValuesResponse><Status>" + std::to_string(status) +
         "</Status></cwmp:SetParameterValuesResponse>";
}

// Only the per-parameter part of a fault. The tests search for it or place several in a row inside
// the common fault body.
std::string param_fault(const std::string &name, int code, const char *text) {
  return "<SetParameterValuesFault><ParameterName>" + name + "</ParameterName><FaultCode>" + std::to_string(code) +
         "</FaultCode><FaultString>" + text + "</FaultString></SetParameterValuesFault>";
}

class SetParamVal : public RpcTreeTest {
 protected:
  std::string device_key() {
    char buf[256] = {};
    call_dev_func(lib_section.pk_dev_func, 0, buf, nullptr);
    return buf;
  }
  void set_key(const char *k) {
    char buf[64];
    copy_field(buf, k);
    ASSERT_EQ(call_dev_func(lib_section.pk_dev_func, 1, buf, nullptr), 0);
  }
  void set_text(const char *path, const char *v) {
    auto *prm = static_cast<TR_param *>(param_search(path));
    ASSERT_NE(prm, nullptr);
    char buf[256];
    copy_field(buf, v);
    ASSERT_EQ(call_dev_func(prm->dev_func, 1, buf, prm->parent->locate), 0);
  }
  // Points a parameter at a scripted device function.
  void script(const char *path, const char *fn) {
    auto *prm = static_cast<TR_param *>(param_search(path));
    ASSERT_NE(prm, nullptr);
    prm->dev_func = intern_name(fn);
  }
};

TEST_F(SetParamVal, ValuesOfEveryTypeAreWrittenAndTheKeyHandedOver) {
  load();
  // Gives the server a value first, so that the empty string read back later proves that an empty
  // value was written.
  set_text(kNtp, "before");
  const std::string body = call(spv({{kStun, "xsd:string", "stun.example"},
                                     {kMaxKeep, "xsd:int", "-5"},
                                     {kMinKeep, "xsd:unsignedInt", "4294967295"},
                                     {kUpgrades, "xsd:boolean", "1"},
                                     {kNtp, "xsd:string", ""}},
                                    "k-17"));
  EXPECT_EQ(body, status_body(0));
  EXPECT_EQ(device_value(kStun), "stun.example");
  EXPECT_EQ(device_value(kMaxKeep), "-5");
  EXPECT_EQ(device_value(kMinKeep), "4294967295");
  EXPECT_EQ(device_value(kUpgrades), "1");
  EXPECT_EQ(device_value(kNtp), "");
  EXPECT_EQ(device_key(), "k-17");
  EXPECT_TRUE(tasks().empty());

  // Boolean words, and a request without ParameterKey leaves the key alone.
  for (const auto &[text, stored] : std::vector<std::pair<std::string, std::string>>{
           {"false", "0"}, {"true", "1"}, {"0", "0"}}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(call(spv({{kUpgrades, "xsd:boolean", text}}, nullptr)), status_body(0));
    EXPECT_EQ(device_value(kUpgrades), stored);
  }
  EXPECT_EQ(device_key(), "k-17");

  // base64 values under both spellings of the type.
  const char *admin = "InternetGatewayDevice.UserInterface.AdminPassword";
  for (const char *type : {"xsd:base64Binary", "xsd:base64"}) {
    SCOPED_TRACE(type);
    // The two types get different endings, so the second round cannot pass on the value left by
    // the first: "xsd:base64Binary" has 16 characters and takes the first ending, "xsd:base64" has
    // exactly 10 and takes the other. The device gets the base64 text itself, not the decoded
    // bytes.
    const std::string value = std::string("c2VjcmV0") + (std::string(type).size() > 10 ? "MQ==" : "Mg==");
    EXPECT_EQ(call(spv({{admin, type, value}}, nullptr)), status_body(0));
    EXPECT_EQ(device_value(admin), value);
  }
}

TEST_F(SetParamVal, AnEmptyListSucceedsAndStillHandsTheKeyOver) {
  load();
  EXPECT_EQ(call(spv({}, "empty-list")), status_body(0));
  EXPECT_EQ(device_key(), "empty-list");
  // An empty key element is still a key and replaces the old one; only a missing element leaves it
  // alone.
  EXPECT_EQ(call(spv({}, "")), status_body(0));
  EXPECT_EQ(device_key(), "");
}

TEST_F(SetParamVal, FaultsListEveryBadParameterAndNothingIsWritten) {
  load();
  const std::string good = "written-by-mistake";
  const struct {
    const char *what;
    std::vector<P> params;
    std::vector<std::pair<std::string, int>> faults;  // per-parameter faults, request order
  } cases[] = {
      {"read-only second parameter",
       {{kStun, "xsd:string", good}, {"InternetGatewayDevice.DeviceInfo.SpecVersion", "xsd:string", "2"}},
       {{"InternetGatewayDevice.DeviceInfo.SpecVersion", 9008}}},
      {"string type on an int", {{kStun, "xsd:string", good}, {kMaxKeep, "xsd:string", "5"}}, {{kMaxKeep, 9006}}},
      {"unknown type", {{kStun, "xsd:string", good}, {kMaxKeep, "xsd:long", "5"}}, {{kMaxKeep, 9006}}},
      {"no type", {{kStun, "xsd:string", good}, {kMaxKeep, "", "5"}}, {{kMaxKeep, 9006}}},
      {"unknown name", {{kStun, "xsd:string", good}, {"InternetGatewayDevice.Nope", "xsd:string", "x"}},
       {{"InternetGatewayDevice.Nope", 9005}}},
      {"object name", {{kStun, "xsd:string", good}, {"InternetGatewayDevice.Time.", "xsd:string", "x"}},
       {{"InternetGatewayDevice.Time.", 9005}}},
      {"empty name", {{kStun, "xsd:string", good}, {"", "xsd:string", "x"}}, {{"", 9005}}},
      {"huge name", {{kStun, "xsd:string", good}, {"InternetGatewayDevice." + std::string(4000, 'x'), "xsd:string", "x"}},
       {{"InternetGatewayDevice." + std::string(4000, 'x'), 9005}}},
      {"all bad ones listed in order",
       {{"InternetGatewayDevice.DeviceInfo.SpecVersion", "xsd:string", "2"},
        {kStun, "xsd:string", good},
        {kUpgrades, "xsd:int", "1"}},
       {{"InternetGatewayDevice.DeviceInfo.SpecVersion", 9008}, {kUpgrades, 9006}}},
      // Values the agent can see are wrong: refused before anything is written.
      {"TRUE", {{kStun, "xsd:string", good}, {kUpgrades, "xsd:boolean", "TRUE"}}, {{kUpgrades, 9007}}},
      {"5a", {{kStun, "xsd:string", good}, {kMaxKeep, "xsd:int", "5a"}}, {{kMaxKeep, 9007}}},
      {"lone minus", {{kStun, "xsd:string", good}, {kMaxKeep, "xsd:int", "-"}}, {{kMaxKeep, 9007}}},
      {"empty int", {{kStun, "xsd:string", good}, {kMaxKeep, "xsd:int", ""}}, {{kMaxKeep, 9007}}},
      {"int over 32 bits", {{kStun, "xsd:string", good}, {kMaxKeep, "xsd:int", "2147483648"}}, {{kMaxKeep, 9007}}},
      {"int under 32 bits", {{kStun, "xsd:string", good}, {kMaxKeep, "xsd:int", "-2147483649"}}, {{kMaxKeep, 9007}}},
      {"unsigned over 32 bits", {{kStun, "xsd:string", good}, {kMinKeep, "xsd:unsignedInt", "4294967296"}},
       {{kMinKeep, 9007}}},
      {"negative unsigned", {{kStun, "xsd:string", good}, {kMinKeep, "xsd:unsignedInt", "-1"}}, {{kMinKeep, 9007}}},
      {"huge digits", {{kStun, "xsd:string", good}, {kMinKeep, "xsd:unsignedInt", std::string(400, '9')}},
       {{kMinKeep, 9007}}},
      // A parameter named again: each later naming is refused, the first too
      // is not written.
      {"same parameter three times",
       {{kStun, "xsd:string", good}, {kMaxKeep, "xsd:int", "5"}, {kStun, "xsd:string", "other"},
        {kStun, "xsd:string", good}},
       {{kStun, 9003}, {kStun, 9003}}},
      {"bad dateTime",
       {{kStun, "xsd:string", good},
        {"InternetGatewayDevice.ManagementServer.PeriodicInformTime", "xsd:dateTime", "yesterday"}},
       {{"InternetGatewayDevice.ManagementServer.PeriodicInformTime", 9007}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    set_text(kStun, "original");
    set_key("old-key");
    const std::string body = call(spv(c.params, "new-key"));
    std::string expected =
        "<SOAP-ENV:Fault><faultcode>Client</faultcode><faultstring>CWMP fault</faultstring><detail><cwmp:Fault>"
        "<FaultCode>9003</FaultCode><FaultString>Invalid arguments</FaultString>";
    for (const auto &[name, code] : c.faults) {
      const char *text = code == 9003   ? "Invalid arguments"
                         : code == 9005 ? "Invalid parameter name"
                         : code == 9006 ? "Invalid parameter type"
                         : code == 9007 ? "Invalid parameter value"
                                        : "Attempt to set non_writable parameter";
      expected += param_fault(name, code, text);
    }
    expected += "</cwmp:Fault></detail></SOAP-ENV:Fault>";
    EXPECT_EQ(body, expected);
    EXPECT_EQ(device_value(kStun), "original");
    EXPECT_EQ(device_key(), "old-key");
  }
}

TEST_F(SetParamVal, UnreadableListsAreDroppedWithoutAnswer) {
  load();
  const std::string one = "<ParameterValueStruct><Name>" + std::string(kStun) +
                          "</Name><Value xsi:type=\"xsd:string\">x</Value></ParameterValueStruct>";
  const struct {
    const char *what;
    std::string body;
  } cases[] = {
      {"no array type", "<cwmp:SetParameterValues><ParameterList>" + one + "</ParameterList></cwmp:SetParameterValues>"},
      {"no ParameterList", "<cwmp:SetParameterValues><ParameterKey>k</ParameterKey></cwmp:SetParameterValues>"},
      {"no brackets", "<cwmp:SetParameterValues><ParameterList SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct\">" +
                          one + "</ParameterList></cwmp:SetParameterValues>"},
      {"garbage count", "<cwmp:SetParameterValues><ParameterList SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[x1]\">" +
                            one + "</ParameterList></cwmp:SetParameterValues>"},
      {"negative count", "<cwmp:SetParameterValues><ParameterList SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[-1]\">" +
                             one + "</ParameterList></cwmp:SetParameterValues>"},
      {"more structs than declared", spv({{kStun, "xsd:string", "x"}, {kNtp, "xsd:string", "y"}}, "k", 1)},
      {"absurd count", spv({{kStun, "xsd:string", "x"}}, "k", 99999999)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    set_text(kStun, "original");
    EXPECT_EQ(handle_body(c.body), -1);
    EXPECT_EQ(testsupport::test_session().cpe_env_num, 0u);
    EXPECT_EQ(answer().find("Envelope"), std::string::npos) << answer();
    EXPECT_EQ(device_value(kStun), "original");
  }
}

TEST_F(SetParamVal, FewerStructsThanDeclaredLeaveNamelessEntries) {
  load();
  set_text(kStun, "original");
  // Two entries are declared and one is filled. The second keeps an empty name and fails the name
  // check with 9005, which also stops the write of the valid first one.
  const std::string body = call(spv({{kStun, "xsd:string", "x"}}, "k", 2));
  EXPECT_NE(body.find(param_fault("", 9005, "Invalid parameter name")), std::string::npos) << body;
  EXPECT_EQ(count_of(body, "<SetParameterValuesFault>"), 1);
  EXPECT_EQ(device_value(kStun), "original");
}

TEST_F(SetParamVal, ADeviceAskingForARebootGivesStatus1AndOneTask) {
  load();
  // The string parameter needs no reboot, but one parameter that does is enough for Status 1. The
  // value is on the device at once, without waiting for the reboot.
  EXPECT_EQ(call(spv({{kMtu, "xsd:unsignedInt", "1400"}, {kStun, "xsd:string", "s"}})), status_body(1));
  EXPECT_EQ(device_value(kMtu), "1400");
  EXPECT_EQ(tasks(), std::vector<std::string>{"dev_reboot"});
  // A value the device refuses is 9007 and the key stays.
  set_key("old");
  // 10 is a valid unsigned number and passes the agent's own checks, so here it is the device that
  // says no.
  const std::string body = call(spv({{kMtu, "xsd:unsignedInt", "10"}}, "new"));
  EXPECT_NE(body.find(param_fault(kMtu, 9007, "Invalid parameter value")), std::string::npos) << body;
  EXPECT_EQ(device_key(), "old");
}

class SetParamValScripted : public SetParamVal {
 protected:
  void SetUp() override {
    scripted::reset();
    load(true);
    script("InternetGatewayDevice.DeviceInfo.ProvisioningCode", "rpct_a");
    script("InternetGatewayDevice.DeviceInfo.Customerid", "rpct_b");
    script(kNtp, "rpct_c");
    copy_field(lib_section.pk_dev_func, "rpct_key");
  }
  std::string spv3(const char *key = "k") {
    return spv({{"InternetGatewayDevice.DeviceInfo.ProvisioningCode", "xsd:string", "va"},
                {"InternetGatewayDevice.DeviceInfo.Customerid", "xsd:string", "vb"},
                {kNtp, "xsd:string", "vc"}},
               key);
  }
};

TEST_F(SetParamValScripted, DeviceResultsDecideStatusTasksAndEvents) {
  // A result of 1 is the only one that reaches the Status; 2 queues a diagnostics task and 3
  // raises an event, both with Status 0.
  const struct {
    const char *what;
    int result;  // of the second write
    int status;
    std::vector<std::string> tasks;
    bool bootstrap;
  } cases[] = {
      {"done", 0, 0, {}, false},
      {"reboot needed", 1, 1, {"dev_reboot"}, false},
      {"diagnostics needed", 2, 0, {"dev_diagnostic"}, false},
      {"bootstrap", 3, 0, {}, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what earlier rows and the loading left behind. The bare inform_posts() call discards
    // posts from before, so that the later count covers this request alone.
    scripted::reset();
    ASSERT_EQ(init_task_list(), 0);
    del_event(EVENT_BOOTSTRAP);
    inform_posts();
    scripted::b.result = c.result;
    // The row's description doubles as the ParameterKey, so the key log below proves that the key
    // came from this request.
    EXPECT_EQ(call(spv3(c.what)), status_body(c.status));
    // The leading 1 is the write operation. A single entry also shows that the parameter was
    // neither read first nor written twice.
    EXPECT_EQ(scripted::a.calls, std::vector<std::string>{"1:va"});
    EXPECT_EQ(scripted::b.calls, std::vector<std::string>{"1:vb"});
    EXPECT_EQ(scripted::c.calls, std::vector<std::string>{"1:vc"});
    EXPECT_EQ(scripted::key.calls, std::vector<std::string>{std::string("1:") + c.what});
    EXPECT_EQ(tasks(), c.tasks);
    const std::vector<std::string> ev = events();
    EXPECT_EQ(std::count(ev.begin(), ev.end(), std::string("0 BOOTSTRAP")), c.bootstrap ? 1 : 0);
    EXPECT_EQ(inform_posts(), c.bootstrap ? 1 : 0);
  }
}

TEST_F(SetParamValScripted, ADeviceFailureInTheMiddleKeepsTheOtherWritesAndTheOldKey) {
  // -2 means the device refuses the value. Other results outside the known ones, such as 7, count
  // as an internal error just like -1.
  for (const auto &[result, code] : std::vector<std::pair<int, int>>{{-1, 9002}, {-2, 9007}, {7, 9002}}) {
    SCOPED_TRACE(result);
    scripted::reset();
    scripted::b.result = result;
    const std::string body = call(spv3());
    // The first write stays with a single log entry, so it is not undone, and the third is still
    // made after the failure.
    EXPECT_EQ(scripted::a.calls, std::vector<std::string>{"1:va"});
    EXPECT_EQ(scripted::c.calls, std::vector<std::string>{"1:vc"});
    EXPECT_TRUE(scripted::key.calls.empty());
    EXPECT_EQ(count_of(body, "<SetParameterValuesFault>"), 1) << body;
    EXPECT_NE(body.find(param_fault("InternetGatewayDevice.DeviceInfo.Customerid", code,
                                    code == 9002 ? "Internal error" : "Invalid parameter value")),
              std::string::npos)
        << body;
  }
}

TEST_F(SetParamValScripted, AFailedChecksMeansNoDeviceCallAtAll) {
  // The bad value comes second, so the first parameter would already have reached the device if
  // checking and writing went on side by side.
  const std::string body =
      call(spv({{"InternetGatewayDevice.DeviceInfo.ProvisioningCode", "xsd:string", "va"},
                {"InternetGatewayDevice.ManagementServer.STUNMaximumKeepAlivePeriod", "xsd:int", "12x"}}));
  EXPECT_NE(body.find(fault_code(9003)), std::string::npos);
  EXPECT_TRUE(scripted::a.calls.empty());
  EXPECT_TRUE(scripted::key.calls.empty());
}

}  // namespace
