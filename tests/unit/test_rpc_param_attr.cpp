// SetParameterAttributes and GetParameterAttributes through the parser and
// the dispatcher, with the tree and attri.conf checked after each request.
#include <string>
#include <vector>

#include "rpc_tree_fixture.h"

using namespace rpctest;

namespace {

// Sends attribute requests as text and checks three places after them: the answer, the parameters
// in the tree, and the stored records, read either as parsed records or as raw file text. The
// fields are strings rather than numbers and flags so that a test can also send values the agent
// must refuse, such as "two" or "yes". spa() and gpa() turn the values into request bodies, and
// the ParamAttr fixture gives access to the tree and the file. Comparing the file text before and
// after a request shows that nothing in it was changed.
struct A {
  std::string name;
  std::string noti_change;
  std::string noti;
  std::string acl_change;
  std::string acl;  // text of the one AccessList entry
};

// The array size follows the number of structs, so the list is consistent. AccessList holds one
// string entry even when acl is empty; leaving the element out takes a hand-written body.
std::string spa(const std::vector<A> &structs) {
  std::string body = "<cwmp:SetParameterAttributes><ParameterList SOAP-ENC:arrayType=\"cwmp:SetParameterAttributesStruct[" +
                     std::to_string(structs.size()) + "]\">";
  for (const A &a : structs)
    body += "<SetParameterAttributesStruct><Name>" + a.name + "</Name><NotificationChange>" + a.noti_change +
            "</NotificationChange><Notification>" + a.noti + "</Notification><AccessListChange>" + a.acl_change +
            "</AccessListChange><AccessList SOAP-ENC:arrayType=\"xsd:string[1]\"><string>" + a.acl +
            "</string></AccessList></SetParameterAttributesStruct>";
  return body + "</ParameterList></cwmp:SetParameterAttributes>";
}

// A name may be a parameter, an object path ending in a dot, or the empty string for the whole
// tree.
std::string gpa(std::initializer_list<std::string> names) {
  std::string body = "<cwmp:GetParameterAttributes><ParameterNames SOAP-ENC:arrayType=\"xsd:string[" +
                     std::to_string(names.size()) + "]\">";
  for (const std::string &n : names) body += "<string>" + n + "</string>";
  return body + "</ParameterNames></cwmp:GetParameterAttributes>";
}

const char kOk[] = "<cwmp:SetParameterAttributesResponse />";
const char kCustomer[] = "InternetGatewayDevice.DeviceInfo.Customerid";
const char kUrl[] = "InternetGatewayDevice.ManagementServer.URL";

class ParamAttr : public RpcTreeTest {
 protected:
  TR_param *prm(const char *path) { return static_cast<TR_param *>(param_search(path)); }
  std::string attr_file() { return testsupport::read_file(agent_paths.attri_conf_path); }
};

TEST_F(ParamAttr, NotificationRecordsComeAndGoWithTheDefault) {
  load();
  EXPECT_EQ(call(spa({{kCustomer, "1", "2", "0", ""}})), kOk);
  EXPECT_EQ(prm(kCustomer)->noti, 2);
  EXPECT_EQ(stored_names(), std::vector<std::string>{kCustomer});
  const std::string file = attr_file();
  // The flags accept the words true and false as well as 1 and 0.
  EXPECT_EQ(call(spa({{kCustomer, "true", "2", "false", ""}})), kOk);
  EXPECT_EQ(attr_file(), file);  // unchanged value: nothing written
  // Back at the default of 0, the parameter needs no record, so the stored one is removed rather
  // than rewritten.
  EXPECT_EQ(call(spa({{kCustomer, "1", "0", "0", ""}})), kOk);
  EXPECT_EQ(prm(kCustomer)->noti, 0);
  EXPECT_TRUE(stored_names().empty());

  // Access list only: a record with notification 0 and the new text.
  EXPECT_EQ(call(spa({{kCustomer, "0", "7", "1", ""}})), kOk);
  EXPECT_STREQ(prm(kCustomer)->access_list, "");
  const auto records = stored_records();
  // Stops the test here if there is no record, since the next lines index the vector.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].notification, 0);
  EXPECT_STREQ(records[0].access_list, "");
  // An empty access list is reported as an array of size 0, not as one empty string.
  EXPECT_EQ(call(gpa({kCustomer})),
            "<cwmp:GetParameterAttributesResponse><ParameterList "
            "SOAP-ENC:arrayType=\"cwmp:ParameterAttributeStruct[1]\"><ParameterAttributeStruct><Name>"
            "InternetGatewayDevice.DeviceInfo.Customerid</Name><Notification>0</Notification><AccessList "
            "SOAP-ENC:arrayType=\"xsd:string[0]\" /></ParameterAttributeStruct></ParameterList>"
            "</cwmp:GetParameterAttributesResponse>");
}

TEST_F(ParamAttr, PartialPathSetsEveryParameterBelowAndStoresTheNewOnes) {
  load();
  EXPECT_EQ(call(spa({{"InternetGatewayDevice.LANDevice.1.LANHostConfigManagement.", "1", "2", "1", "Subscriber"}})),
            kOk);
  std::vector<std::string> expected;
  // Builds the expected names from the live parameter list, so the comparison also fixes the order
  // of the records to that of the tree.
  for (TR_param *p = static_cast<TR_object *>(param_search("InternetGatewayDevice.LANDevice.1.LANHostConfigManagement."))
                         ->first_param;
       p; p = p->next) {
    EXPECT_EQ(p->noti, 2);
    expected.push_back(std::string("InternetGatewayDevice.LANDevice.1.LANHostConfigManagement.") + p->name);
  }
  EXPECT_EQ(stored_names(), expected);
  // The same through GetParameterAttributes.
  const std::string body = call(gpa({"InternetGatewayDevice.LANDevice.1.LANHostConfigManagement."}));
  EXPECT_EQ(names_in(body), expected);
  // Unlike the names, the 4 is written out: a parameter added to this object in the model means
  // changing both counts.
  EXPECT_EQ(count_of(body, "<Notification>2</Notification>"), 4);
  EXPECT_EQ(count_of(body, "<string>Subscriber</string>"), 4);
}

TEST_F(ParamAttr, RefusedRequestsChangeNeitherTreeNorFile) {
  load();
  // Puts one record into the file first, so that a refused request that cleared or rewrote it
  // would be noticed.
  ASSERT_EQ(call(spa({{"InternetGatewayDevice.Time.NTPServer1", "1", "1", "0", ""}})), kOk);
  const std::string file = attr_file();
  // A single parameter with noti_rw 0 refuses a request that covers a whole branch, or the whole
  // tree through the empty name. The long name has 22 + 238 = 260 characters and gets 9003, where
  // an unknown name of normal length gets 9005. In the row with two structs the first one is
  // valid, so it shows that the list is checked completely before anything is applied.
  const struct {
    const char *what;
    std::string body;
    int code;
  } cases[] = {
      {"noti_rw 0, access list only", spa({{kUrl, "0", "0", "1", "x"}}), 9009},
      {"noti_rw 0 below a partial path", spa({{"InternetGatewayDevice.ManagementServer.", "1", "1", "0", ""}}), 9009},
      {"noti_rw 0 in the whole tree", spa({{"", "1", "1", "0", ""}}), 9009},
      {"notification 3", spa({{kCustomer, "1", "3", "0", ""}}), 9003},
      {"notification not a number", spa({{kCustomer, "1", "two", "0", ""}}), 9003},
      {"notification empty", spa({{kCustomer, "1", "", "0", ""}}), 9003},
      {"NotificationChange yes", spa({{kCustomer, "yes", "1", "0", ""}}), 9003},
      {"AccessListChange 2", spa({{kCustomer, "1", "1", "2", ""}}), 9003},
      {"access list of 66", spa({{kCustomer, "0", "0", "1", std::string(66, 'a')}}), 9003},
      {"name of 260", spa({{"InternetGatewayDevice." + std::string(238, 'x'), "1", "1", "0", ""}}), 9003},
      {"unknown name", spa({{"InternetGatewayDevice.Nope", "1", "1", "0", ""}}), 9005},
      {"unknown object", spa({{"InternetGatewayDevice.Nope.", "1", "1", "0", ""}}), 9005},
      {"second struct unknown", spa({{kCustomer, "1", "2", "0", ""}, {"InternetGatewayDevice.X", "1", "2", "0", ""}}),
       9005},
      {"four arguments",
       "<cwmp:SetParameterAttributes><ParameterList><SetParameterAttributesStruct><Name>" + std::string(kCustomer) +
           "</Name><NotificationChange>1</NotificationChange><Notification>2</Notification><AccessListChange>0"
           "</AccessListChange></SetParameterAttributesStruct></ParameterList></cwmp:SetParameterAttributes>",
       9003},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string body = call(c.body);
    EXPECT_NE(body.find(fault_code(c.code)), std::string::npos) << body;
    // 0 and "Subscriber" are the values from the loaded model, so a partly applied struct would
    // show here, and in the rows after it too.
    EXPECT_EQ(prm(kCustomer)->noti, 0);
    EXPECT_STREQ(prm(kCustomer)->access_list, "Subscriber");
    EXPECT_STREQ(prm(kUrl)->access_list, "Subscriber");
    EXPECT_EQ(attr_file(), file);
  }
  // NotificationChange false: the Notification is not read at all.
  EXPECT_EQ(call(spa({{kCustomer, "0", "7", "0", ""}})), kOk);
  EXPECT_EQ(attr_file(), file);
  // Nothing to do is answered with an empty response.
  EXPECT_EQ(call("<cwmp:SetParameterAttributes/>"), kOk);
  EXPECT_EQ(call("<cwmp:SetParameterAttributes><ParameterList/></cwmp:SetParameterAttributes>"), kOk);
}

TEST_F(ParamAttr, GetListsWholeTreesWithTheRightCount) {
  load();
  // The empty name selects the whole tree.
  const std::string body = call(gpa({""}));
  const std::vector<std::string> names = names_in(body);
  ASSERT_FALSE(names.empty());
  // The root's own parameters come before those of its child objects.
  EXPECT_EQ(names.front(), "InternetGatewayDevice.DeviceSummary");
  // The declared array size must equal the number of names really listed.
  EXPECT_NE(body.find("cwmp:ParameterAttributeStruct[" + std::to_string(names.size()) + "]"), std::string::npos);
  // Templates are instance 0 and only serve to create new instances, so they must not be reported.
  for (const std::string &n : names) EXPECT_EQ(n.find(".0."), std::string::npos) << n;
  // Forwarding and PortMapping are tables with only their template.
  EXPECT_EQ(body.find("Layer3Forwarding.Forwarding."), std::string::npos);

  // An unknown name faults the whole request, even after a valid one, while a request that names
  // nothing gets an empty list. The row with the element Other shows that an unexpected element
  // counts as naming nothing.
  const struct {
    const char *what;
    std::string body;
    std::string expected;  // whole body, or a fault code
  } cases[] = {
      {"unknown name", gpa({"InternetGatewayDevice.Nope"}), fault_code(9005)},
      {"unknown object", gpa({kCustomer, "InternetGatewayDevice.Nope."}), fault_code(9005)},
      {"no arguments", "<cwmp:GetParameterAttributes/>",
       "<cwmp:GetParameterAttributesResponse><ParameterList "
       "SOAP-ENC:arrayType=\"cwmp:ParameterAttributeStruct[0]\" /></cwmp:GetParameterAttributesResponse>"},
      {"no ParameterNames", "<cwmp:GetParameterAttributes><Other/></cwmp:GetParameterAttributes>",
       "<cwmp:GetParameterAttributesResponse><ParameterList "
       "SOAP-ENC:arrayType=\"cwmp:ParameterAttributeStruct[0]\" /></cwmp:GetParameterAttributesResponse>"},
      {"empty ParameterNames", "<cwmp:GetParameterAttributes><ParameterNames/></cwmp:GetParameterAttributes>",
       "<cwmp:GetParameterAttributesResponse><ParameterList "
       "SOAP-ENC:arrayType=\"cwmp:ParameterAttributeStruct[0]\" /></cwmp:GetParameterAttributesResponse>"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string b = call(c.body);
    if (c.expected.rfind("<FaultCode>", 0) == 0) {
      EXPECT_NE(b.find(c.expected), std::string::npos) << b;
      // A fault must not follow a response that was already begun for the names before the bad
      // one.
      EXPECT_EQ(b.find("GetParameterAttributesResponse"), std::string::npos) << b;
    } else {
      EXPECT_EQ(b, c.expected);
    }
  }
}

}  // namespace
