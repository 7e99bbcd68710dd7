// GetParameterValues through the parser and the dispatcher, on the compact
// profile with the simulated gateway behind it.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "rpc_tree_fixture.h"

using namespace rpctest;

namespace {

// The declared array size follows the number of names passed. An empty string still counts as one
// name and asks for the whole tree, which differs from passing no names.
std::string gpv(std::initializer_list<std::string> names) {
  std::string body = "<cwmp:GetParameterValues><ParameterNames SOAP-ENC:arrayType=\"xsd:string[" +
                     std::to_string(names.size()) + "]\">";
  for (const std::string &n : names) body += "<string>" + n + "</string>";
  return body + "</ParameterNames></cwmp:GetParameterValues>";
}

// Same idea as a plain substring search: 26 is the length of the prefix up to and including the
// bracket. The result is "" when the answer holds no value array, so a fault can't be mistaken for
// an array of size "0".
std::string array_count(const std::string &body) {
  const size_t pos = body.find("cwmp:ParameterValueStruct[");
  if (pos == std::string::npos) return "";
  return body.substr(pos + 26, body.find(']', pos) - pos - 26);
}

// Every readable parameter below `obj` (templates excluded), by an
// independent walk of the tree.
void collect(const TR_object *obj, const std::string &path, std::set<std::string> &out) {
  // The path must already end with a dot and the object must not be null. A child named "0" is a
  // template and is skipped with its whole subtree, while an instance such as "10" starts with
  // another digit and is kept. Collecting into a set makes the later comparison independent of the
  // walk order.
  for (const TR_param *p = obj->first_param; p; p = p->next) out.insert(path + p->name);
  for (const TR_object *c = obj->next_layer; c; c = c->next)
    if (c->name[0] != '0') collect(c, path + c->name + ".", out);
}

// Object part of each name, consecutive repeats folded.
std::vector<std::string> object_runs(const std::vector<std::string> &names) {
  // "A.B.c" becomes "A.B.". Since just neighbouring repeats are folded, an object whose parameters
  // are split by another object's shows up twice, so a comparison with the expected runs also
  // proves that each object's parameters stay together.
  std::vector<std::string> out;
  for (const std::string &n : names) {
    const std::string obj = n.substr(0, n.rfind('.') + 1);
    if (out.empty() || out.back() != obj) out.push_back(obj);
  }
  return out;
}

class GetParamVal : public RpcTreeTest {};

// The answer is compared as one exact string, which fixes the order of the structs to the order of
// the request, the declared size of 5 and the xsd type chosen for each parameter.
TEST_F(GetParamVal, FullNamesGiveOneStructEachWithTheDeviceValueAndType) {
  load();
  // Values the device holds at the edges of the integer types.
  auto *uns = static_cast<TR_param *>(param_search("InternetGatewayDevice.ManagementServer.STUNMinimumKeepAlivePeriod"));
  // The cast is not checked at run time. A path without a final dot names a parameter, so TR_param
  // is the right type here; paths with the dot are cast to TR_object instead.
  auto *sig = static_cast<TR_param *>(param_search("InternetGatewayDevice.ManagementServer.STUNMaximumKeepAlivePeriod"));
  ASSERT_TRUE(uns && sig);
  // An int32_t of -1 has all 32 bits set, which the unsigned parameter must print as 4294967295,
  // while the signed one must keep its minus sign and print -5.
  int32_t all_ones = -1, minus_five = -5;
  // The second argument 1 writes the value to the device. The parent's locate tells the device
  // function which instance is meant, so it goes along with each call.
  ASSERT_EQ(call_dev_func(uns->dev_func, 1, &all_ones, uns->parent->locate), 0);
  ASSERT_EQ(call_dev_func(sig->dev_func, 1, &minus_five, sig->parent->locate), 0);

  const std::string body = call(gpv({"InternetGatewayDevice.DeviceInfo.SpecVersion",
                                     "InternetGatewayDevice.ManagementServer.STUNMinimumKeepAlivePeriod",
                                     "InternetGatewayDevice.ManagementServer.STUNMaximumKeepAlivePeriod",
                                     "InternetGatewayDevice.LANDevice.1.LANHostConfigManagement.DHCPServerEnable",
                                     "InternetGatewayDevice.DeviceInfo.FirstUseDate"}));
  EXPECT_EQ(body,
            "<cwmp:GetParameterValuesResponse><ParameterList xsi:type=\"SOAP-ENC:Array\" "
            "SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[5]\">"
            "<ParameterValueStruct><Name>InternetGatewayDevice.DeviceInfo.SpecVersion</Name>"
            "<Value xsi:type=\"xsd:string\">1.0</Value></ParameterValueStruct>"
            "<ParameterValueStruct><Name>InternetGatewayDevice.ManagementServer.STUNMinimumKeepAlivePeriod</Name>"
            "<Value xsi:type=\"xsd:unsignedInt\">4294967295</Value></ParameterValueStruct>"
            "<ParameterValueStruct><Name>InternetGatewayDevice.ManagementServer.STUNMaximumKeepAlivePeriod</Name>"
            "<Value xsi:type=\"xsd:int\">-5</Value></ParameterValueStruct>"
            "<ParameterValueStruct><Name>InternetGatewayDevice.LANDevice.1.LANHostConfigManagement.DHCPServerEnable"
            "</Name><Value xsi:type=\"xsd:boolean\">1</Value></ParameterValueStruct>"
            "<ParameterValueStruct><Name>InternetGatewayDevice.DeviceInfo.FirstUseDate</Name>"
            "<Value xsi:type=\"xsd:dateTime\">0001-01-01T00:00:00Z</Value></ParameterValueStruct>"
            "</ParameterList></cwmp:GetParameterValuesResponse>");
  // The header echoes the request's ID.
  EXPECT_NE(answer().find("<cwmp:ID SOAP-ENV:mustUnderstand=\"1\">42</cwmp:ID>"), std::string::npos);
}

// The order is checked on runs of objects, and the contents separately against an independent
// walk. Tables without parameters of their own, such as WLANConfiguration., leave no run in the
// list.
TEST_F(GetParamVal, PartialPathWalksTheSubtreeInItsOrderWithoutTemplates) {
  load(false, compact_model_readable());
  const std::string body = call(gpv({"InternetGatewayDevice.LANDevice.1."}));
  // The names keep the order of the answer here; the set built from them further down drops it.
  const std::vector<std::string> names = names_in(body);
  // Own parameters, then the children chain, then the children's subtrees
  // from the last child back to the first.
  EXPECT_EQ(object_runs(names), (std::vector<std::string>{
                                    "InternetGatewayDevice.LANDevice.1.",
                                    "InternetGatewayDevice.LANDevice.1.LANHostConfigManagement.",
                                    "InternetGatewayDevice.LANDevice.1.Hosts.",
                                    "InternetGatewayDevice.LANDevice.1.Hosts.Host.1.",
                                    "InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.",
                                }));
  // The set comparison finds missing and unexpected names but hides repeats. Comparing the sizes
  // as well catches a parameter that was emitted twice, and the last check ties the declared array
  // size to the structs really present.
  std::set<std::string> expected;
  collect(static_cast<TR_object *>(param_search("InternetGatewayDevice.LANDevice.1.")),
          "InternetGatewayDevice.LANDevice.1.", expected);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
  EXPECT_EQ(names.size(), expected.size());
  EXPECT_EQ(array_count(body), std::to_string(names.size()));
}

TEST_F(GetParamVal, TableGivesEveryInstanceAndNothingOfTheTemplate) {
  load();
  // The final dot makes the search return the table object. It is checked for null first because
  // both add_object_tree and collect need a real object.
  TR_object *table = static_cast<TR_object *>(param_search("InternetGatewayDevice.WANDevice."));
  ASSERT_NE(table, nullptr);
  // Instance 2 is put straight into the tree instead of being requested with AddObject, so the
  // test depends on the read path alone.
  ASSERT_EQ(add_object_tree(2, table), 0);
  const std::string body = call(gpv({"InternetGatewayDevice.WANDevice."}));
  const std::vector<std::string> names = names_in(body);
  // The expected names are collected after the add, so they include instance 2.
  std::set<std::string> expected;
  collect(table, "InternetGatewayDevice.WANDevice.", expected);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
  // Adding the bool counts the names that start with the prefix. The dot after the instance number
  // matters: without it, "1" would also match an instance 10.
  int in1 = 0, in2 = 0;
  for (const std::string &n : names) {
    EXPECT_EQ(n.find(".0."), std::string::npos) << n;
    in1 += n.rfind("InternetGatewayDevice.WANDevice.1.", 0) == 0;
    in2 += n.rfind("InternetGatewayDevice.WANDevice.2.", 0) == 0;
  }
  // Instance 1 was listed by the device with its nested instances; 2 is a
  // fresh copy of the template whose nested tables are empty.
  EXPECT_GT(in1, in2);
  // A bare copy must still contribute its own parameters; without this check an instance 2 that
  // was left out entirely would satisfy the comparison above.
  EXPECT_GT(in2, 0);
  EXPECT_EQ(array_count(body), std::to_string(names.size()));
}

TEST_F(GetParamVal, EmptyNameIsTheWholeTr098TreeWhenNothingThereIsWriteOnly) {
  // The compact profile holds write-only parameters; make them read-write.
  load(false, compact_model_readable());
  // One empty name is sent, not an empty list, and it stands for the tree below root.
  const std::string body = call(gpv({""}));
  const std::vector<std::string> names = names_in(body);
  std::set<std::string> expected;
  // The walk starts below the root object, so the root's name has to be supplied by hand as the
  // prefix.
  collect(&root, "InternetGatewayDevice.", expected);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
  EXPECT_EQ(names.size(), expected.size());
  ASSERT_FALSE(names.empty());
  // The root's own parameters come before those of its children, so the first name belongs
  // directly to the root.
  EXPECT_EQ(names.front(), "InternetGatewayDevice.DeviceSummary");
  EXPECT_EQ(array_count(body), std::to_string(names.size()));
}

// A request is answered as a whole or not at all. The last row asks for SpecVersion, which exists,
// and then for an unknown name; the value already looked up must not show in the answer.
TEST_F(GetParamVal, FaultsEndTheRequestWithOneCodeAndNoValues) {
  load();
  // A name without its final dot is looked up as a parameter, which is why "DeviceInfo" fails
  // although an object of that name exists.
  const struct {
    const char *what;
    std::string body;
    int code;
  } cases[] = {
      {"unknown full name", gpv({"InternetGatewayDevice.DeviceInfo.Nope"}), 9005},
      {"object without its dot", gpv({"InternetGatewayDevice.DeviceInfo"}), 9005},
      {"unknown object", gpv({"InternetGatewayDevice.Nope."}), 9005},
      {"template path", gpv({"InternetGatewayDevice.WANDevice.0."}), 9005},
      {"other root", gpv({"Foo.Bar"}), 9005},
      {"huge name", gpv({"InternetGatewayDevice." + std::string(5000, 'A')}), 9005},
      {"good name then a bad one", gpv({"InternetGatewayDevice.DeviceInfo.SpecVersion", "InternetGatewayDevice.X"}),
       9005},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string body = call(c.body);
    EXPECT_NE(body.find(fault_code(c.code)), std::string::npos) << body;
    // Both the struct and the response element are searched for, so a fault appended to a
    // half-built answer would be noticed.
    EXPECT_EQ(body.find("ParameterValueStruct"), std::string::npos) << body;
    EXPECT_EQ(body.find("GetParameterValuesResponse"), std::string::npos) << body;
  }
}

// Write-only here means rw equal to 1. Such parameters are listed with their type and an empty
// value, and their presence must not turn the request into a fault.
TEST_F(GetParamVal, WriteOnlyParametersReadAsAnEmptyValueOfTheirTypeAndNeverTheSecret) {
  load();
  // Secrets the device holds; none may appear in any answer.
  const struct {
    const char *path;
    const char *secret;
  } secrets[] = {
      {"InternetGatewayDevice.ManagementServer.Password", "acs-secret"},
      {"InternetGatewayDevice.ManagementServer.ConnectionRequestPassword", "cr-secret"},
      {"InternetGatewayDevice.UserInterface.AdminPassword", "YWQtdG1aa5XfcfR9"},
      {"InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.KeyPassphrase", "wlan-secret"},
  };
  for (const auto &s : secrets) {
    // The values are first written to the device, because searching an answer for a text the
    // device does not hold would prove nothing. The rw check makes sure the model really marks
    // these four as write-only.
    auto *prm = static_cast<TR_param *>(param_search(s.path));
    ASSERT_NE(prm, nullptr) << s.path;
    ASSERT_EQ(prm->rw, 1) << s.path;
    // The zeroed buffer keeps the text terminated, and copy_field fills it from the table.
    char text[256] = {};
    copy_field(text, s.secret);
    ASSERT_EQ(call_dev_func(prm->dev_func, 1, text, prm->parent->locate), 0) << s.path;
  }
  // Numeric, boolean and dateTime parameters made write-only give the empty
  // value of their type that the schema accepts.
  const struct {
    const char *path;
    const char *value;
  } typed[] = {
      {"InternetGatewayDevice.ManagementServer.STUNMinimumKeepAlivePeriod", "<Value xsi:type=\"xsd:unsignedInt\">0</Value>"},
      {"InternetGatewayDevice.ManagementServer.STUNMaximumKeepAlivePeriod", "<Value xsi:type=\"xsd:int\">0</Value>"},
      {"InternetGatewayDevice.LANDevice.1.LANHostConfigManagement.DHCPServerEnable",
       "<Value xsi:type=\"xsd:boolean\">0</Value>"},
      {"InternetGatewayDevice.DeviceInfo.FirstUseDate", "<Value xsi:type=\"xsd:dateTime\">0001-01-01T00:00:00Z</Value>"},
  };
  // The flag is changed in the loaded tree, so the same parameters that normally report a device
  // value now take the write-only route. The paths must exist, since the result is used without a
  // null check.
  for (const auto &t : typed) static_cast<TR_param *>(param_search(t.path))->rw = 1;

  // All eight parameters are asked for by full name: four secrets and four typed ones, which is
  // the "8" expected below. The partial paths further down reach them through the subtree walk
  // instead.
  const std::string full = call(gpv({secrets[0].path, secrets[1].path, secrets[2].path, secrets[3].path, typed[0].path,
                                     typed[1].path, typed[2].path, typed[3].path}));
  EXPECT_NE(full.find(std::string("<Name>") + secrets[0].path + "</Name><Value xsi:type=\"xsd:string\"></Value>"),
            std::string::npos)
      << full;
  // An empty base64Binary is valid, so this type needs no placeholder, unlike the numbers, the
  // boolean and the date.
  EXPECT_NE(full.find(std::string("<Name>") + secrets[2].path + "</Name><Value xsi:type=\"xsd:base64Binary\"></Value>"),
            std::string::npos)
      << full;
  for (const auto &t : typed)
    EXPECT_NE(full.find(std::string("<Name>") + t.path + "</Name>" + t.value), std::string::npos) << t.path << full;
  EXPECT_EQ(array_count(full), "8");

  // Partial paths that reach them, and the whole tree, answer too.
  for (const char *partial : {"InternetGatewayDevice.ManagementServer.", "InternetGatewayDevice.LANDevice.", ""}) {
    SCOPED_TRACE(partial);
    const std::string body = call(gpv({partial}));
    EXPECT_NE(body.find("GetParameterValuesResponse"), std::string::npos) << body;
    const std::vector<std::string> names = names_in(body);
    EXPECT_EQ(array_count(body), std::to_string(names.size()));
    for (const auto &s : secrets) {
      EXPECT_EQ(body.find(s.secret), std::string::npos) << s.secret;
      // A secret's name is required just where the partial path is a prefix of it; an empty prefix
      // matches each path. The value, by contrast, must be absent from every one of these answers.
      if (std::string(s.path).rfind(partial, 0) == 0) {
        EXPECT_NE(std::find(names.begin(), names.end(), s.path), names.end()) << s.path;
      }
    }
  }
  // The device would have told this one (the agent never asked), and still
  // holds it: reading as empty is not a write.
  EXPECT_EQ(device_value(secrets[3].path), secrets[3].secret);
}

// The skipped elements carry names that do not exist, so reading either of them would end in a
// fault rather than in the single value expected.
TEST_F(GetParamVal, OnlyStringElementsAreReadAndAnEmptyListIsAnswered) {
  load();
  // A request without names is not an error: the answer is a response whose array size is "0",
  // which array_count tells apart from a missing array.
  const struct {
    const char *what;
    std::string body;
    std::vector<std::string> names;
  } cases[] = {
      {"no ParameterNames", "<cwmp:GetParameterValues></cwmp:GetParameterValues>", {}},
      {"empty ParameterNames", "<cwmp:GetParameterValues><ParameterNames/></cwmp:GetParameterValues>", {}},
      {"other elements skipped",
       "<cwmp:GetParameterValues><ParameterNames><name>InternetGatewayDevice.Bad</name>"
       "<xsd:string>InternetGatewayDevice.DeviceInfo.SpecVersion</xsd:string>"
       "<cwmp:string>InternetGatewayDevice.Bad</cwmp:string></ParameterNames></cwmp:GetParameterValues>",
       {"InternetGatewayDevice.DeviceInfo.SpecVersion"}},
  };
  // An exact comparison of the names also covers the empty lists, where nothing may be returned.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string body = call(c.body);
    EXPECT_EQ(names_in(body), c.names);
    EXPECT_EQ(array_count(body), std::to_string(c.names.size()));
  }
}

// The names are read straight from the text in the usual form and from the
// tree in every other: each form of the same list gets the same answer.
TEST_F(GetParamVal, EveryFormOfTheNameListGetsTheSameAnswer) {
  // The list mixes two full names with a partial path, so each form has to carry both kinds
  // through to the same result.
  load();
  const std::string a = "InternetGatewayDevice.DeviceInfo.SpecVersion";
  const std::string b = "InternetGatewayDevice.ManagementServer.PeriodicInformInterval";
  const std::string c = "InternetGatewayDevice.LANDevice.1.LANHostConfigManagement.";
  const std::string open = "<cwmp:GetParameterValues><ParameterNames SOAP-ENC:arrayType=\"xsd:string[3]\">";
  const std::string close = "</ParameterNames></cwmp:GetParameterValues>";
  // The plain form built by gpv is the reference for all the others.
  const std::string expected = call(gpv({a, b, c}));
  // Guards the reference itself. Each full name gives one struct and the partial path gives its
  // own set; if the reference were a fault it would hold no names, and comparing equal faults
  // would prove nothing.
  ASSERT_EQ(names_in(expected).size(), 2u + names_in(call(gpv({c}))).size());
  // In the row with a reference, &#77; is the letter M, so the name reads LANHostConfigManagement
  // once it is resolved. The declared size stays 3 in each row, including the one with an extra
  // element, because three strings are still present.
  const struct {
    const char *what;
    std::string body;
  } cases[] = {
      {"xsd:string elements", open + "<xsd:string>" + a + "</xsd:string><string>" + b + "</string><xsd:string>" +
                                  c + "</xsd:string>" + close},
      {"pretty-printed", "\n  " + open + "\n    <string>" + a + "</string>\n    <string>" + b +
                             "</string>\n    <string>" + c + "</string>\n  " + close + "\n"},
      {"typed strings", open + "<string xsi:type=\"xsd:string\">" + a + "</string><string>" + b +
                            "</string><string>" + c + "</string>" + close},
      {"a comment in the list", open + "<string>" + a + "</string><!-- b --><string>" + b + "</string><string>" + c +
                                    "</string>" + close},
      {"a reference in a name", open + "<string>" + a + "</string><string>" + b + "</string><string>" +
                                    "InternetGatewayDevice.LANDevice.1.LANHostConfig&#77;anagement.</string>" + close},
      {"other elements between", open + "<string>" + a + "</string><name>x</name><string>" + b + "</string><string>" +
                                     c + "</string>" + close},
  };
  // The whole bodies are compared, so order, types, values and the array size must agree, not just
  // the names.
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(call(k.body), expected);
  }
}

TEST_F(GetParamVal, NamesThatWouldOutgrowTheirBufferEndWith9002) {
  // 22 + 47 + 1 + 200 characters: over 256 once the walk builds the name.
  const std::string obj(47, 'L');
  const std::string prm(200, 'p');
  // The new object is inserted in front of DeviceInfo: the replacement ends with the tag that was
  // searched for, so the rest of the model remains well formed.
  std::string model = compact_model_with(
      "<obj name=\"DeviceInfo\" rw=\"0\">",
      "<obj name=\"" + obj + "\" rw=\"0\"><param name=\"" + prm +
          "\" type=\"s\" rw=\"0\" dev_func=\"igd_InternetGatewayDevice_DeviceSummary\"/></obj>"
          "<obj name=\"DeviceInfo\" rw=\"0\">");
  load(false, model);
  // The request itself is short enough at 70 characters. The limit is met when the 200-character
  // parameter name is appended during the walk, so the fault is 9002 rather than the 9005 used for
  // a path that can't be found.
  const std::string body = call(gpv({"InternetGatewayDevice." + obj + "."}));
  EXPECT_NE(body.find(fault_code(9002)), std::string::npos) << body;
}

}  // namespace
