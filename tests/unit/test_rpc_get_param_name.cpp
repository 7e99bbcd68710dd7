// GetParameterNames through the parser and the dispatcher: the emission
// table, the walk order and the faults.
#include <string>
#include <utility>
#include <vector>

#include "core/global_res.h"
#include "core/logger.h"
#include "rpc_tree_fixture.h"
#include "test_support.h"

using namespace rpctest;

namespace {

// Both arguments go into the XML as given, without escaping. NextLevel is text rather than a bool
// so that tests can send "true", "yes" or nothing at all.
std::string gpn(const std::string &path, const std::string &next) {
  return "<cwmp:GetParameterNames><ParameterPath>" + path + "</ParameterPath><NextLevel>" + next +
         "</NextLevel></cwmp:GetParameterNames>";
}

// (Name, Writable) pairs of an answer.
std::vector<std::pair<std::string, int>> entries(const std::string &xml) {
  // The offsets are tag lengths: 6 for "<Name>" and 10 for "<Writable>". The digit after the
  // second tag becomes an int by subtracting '0'. This relies on a one-digit Writable following
  // each Name, and the pairs keep the order of the answer.
  std::vector<std::pair<std::string, int>> out;
  for (size_t pos = xml.find("<Name>"); pos != std::string::npos; pos = xml.find("<Name>", pos + 6)) {
    const size_t end = xml.find("</Name>", pos);
    const size_t w = xml.find("<Writable>", end);
    out.emplace_back(xml.substr(pos + 6, end - pos - 6), xml[w + 10] - '0');
  }
  return out;
}

// Returns the declared array size as text, 25 being the length of the searched prefix. An answer
// without the array gives "", which no std::to_string result equals, so a missing header fails the
// comparison.
std::string array_count(const std::string &body) {
  const size_t pos = body.find("cwmp:ParameterInfoStruct[");
  if (pos == std::string::npos) return "";
  return body.substr(pos + 25, body.find(']', pos) - pos - 25);
}

class GetParamName : public RpcTreeTest {};

// Each row sends one request and compares the full ordered list of pairs, so a missing, extra or
// misplaced entry fails.
TEST_F(GetParamName, EmissionTable) {
  load();
  const std::string lhcm = "InternetGatewayDevice.LANDevice.1.LANHostConfigManagement.";
  // NextLevel decides whether the object itself is listed: for lhcm, "1" gives its four
  // parameters, while "false" puts lhcm in front and makes five. A table with "1" gives its
  // instances but not template 0.
  const struct {
    const char *what;
    std::string body;
    std::vector<std::pair<std::string, int>> expected;
  } cases[] = {
      {"top level", gpn("", "1"), {{"InternetGatewayDevice.", 0}}},
      {"top level, true", gpn("", "true"), {{"InternetGatewayDevice.", 0}}},
      {"leaf object, next level",
       gpn(lhcm, "1"),
       // An instance's copy lists its parameters in file order.
       {{lhcm + "DHCPServerEnable", 1}, {lhcm + "MinAddress", 1}, {lhcm + "MaxAddress", 1}, {lhcm + "DHCPLeaseTime", 1}}},
      {"leaf object, whole",
       gpn(lhcm, "false"),
       {{lhcm, 0},
        {lhcm + "DHCPServerEnable", 1},
        {lhcm + "MinAddress", 1},
        {lhcm + "MaxAddress", 1},
        {lhcm + "DHCPLeaseTime", 1}}},
      {"table, next level: instances, no template",
       gpn("InternetGatewayDevice.WANDevice.", "1"),
       {{"InternetGatewayDevice.WANDevice.1.", 1}}},
      {"full name", gpn("InternetGatewayDevice.DeviceInfo.SpecVersion", "0"),
       {{"InternetGatewayDevice.DeviceInfo.SpecVersion", 0}}},
      {"write-only is writable", gpn("InternetGatewayDevice.ManagementServer.Password", "0"),
       {{"InternetGatewayDevice.ManagementServer.Password", 1}}},
      {"TR-181 tree", gpn("Device.", "1"), {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string body = call(c.body);
    // Wrapping the label in std::string makes this a text comparison; two char pointers would be
    // compared by address.
    if (std::string(c.what) == "TR-181 tree") {
      // The other tree answers too: its root's children, each ending with a dot.
      ASSERT_FALSE(entries(body).empty()) << body;
      // rfind with position 0 can match at the start alone, so this is a prefix test.
      // "InternetGatewayDevice." contains "Device." further in and would not pass.
      for (const auto &[name, w] : entries(body)) EXPECT_EQ(name.rfind("Device.", 0), 0u) << name;
      continue;
    }
    EXPECT_EQ(entries(body), c.expected) << body;
    EXPECT_EQ(array_count(body), std::to_string(c.expected.size()));
  }
}

// Checks the order of the objects; parameters are filtered out by their missing final dot, though
// they still count towards the array size.
TEST_F(GetParamName, WholeSubtreeComesInWalkOrderWithoutTemplates) {
  load();
  const std::string body = call(gpn("InternetGatewayDevice.LANDevice.1.", "0"));
  std::vector<std::string> objects;
  for (const auto &[name, w] : entries(body)) {
    EXPECT_EQ(name.find(".0."), std::string::npos) << name;
    if (name.back() == '.') objects.push_back(name);
  }
  // The object itself first, its children chain, then their subtrees from
  // the last child back to the first.
  const std::string p = "InternetGatewayDevice.LANDevice.1.";
  // Hosts is the last of the three children, so its table and Host.1 come before
  // WLANConfiguration.1, although WLANConfiguration itself was listed earlier.
  EXPECT_EQ(objects, (std::vector<std::string>{p, p + "LANHostConfigManagement.", p + "WLANConfiguration.",
                                               p + "Hosts.", p + "Hosts.Host.", p + "Hosts.Host.1.",
                                               p + "WLANConfiguration.1."}));
  EXPECT_EQ(array_count(body), std::to_string(entries(body).size()));

  // The whole tree: every object once, root first.
  const std::string all = call(gpn("", "0"));
  // An empty path with NextLevel 0 starts at the root object, which therefore has to be the first
  // entry.
  const auto e = entries(all);
  ASSERT_FALSE(e.empty());
  EXPECT_EQ(e.front().first, "InternetGatewayDevice.");
  EXPECT_EQ(array_count(all), std::to_string(e.size()));
  EXPECT_EQ(all.find(".0."), std::string::npos);
}

// At level 4 the walk logs each object's path and its two steps under the
// function name get_param_obj_path, whatever the code's own layout.
TEST_F(GetParamName, WalkLinesNameTheWalkAndEachObject) {
  // The tree is loaded before the logger is opened, and the level is raised just around the one
  // call, which keeps unrelated lines out of the log. These settings are globals, so the level and
  // the output mode go back to 0 before the file is read.
  load();
  copy_field(log_file_path, dir_.file("walk.log").c_str());
  log_out_mode = 1;
  ASSERT_EQ(init_logger(), 0);
  def_level = 4;
  const std::string p = "InternetGatewayDevice.LANDevice.1.";
  const std::string body = call(gpn(p, "0"));
  def_level = 0;
  exit_logger();
  log_out_mode = 0;
  std::vector<std::string> walked;
  size_t steps = 0;
  for (const std::string &line : testsupport::split_lines(testsupport::read_file(dir_.file("walk.log")))) {
    // The marker is 23 characters long, hence the offset of the text after it. Lines without it
    // come from elsewhere and are skipped.
    const size_t at = line.find("](get_param_obj_path): ");
    if (at == std::string::npos) continue;
    // The 16 characters from position 24 must name get_param_name, whatever the first 24 hold.
    EXPECT_EQ(line.compare(24, 16, ",get_param_name["), 0) << line;
    const std::string text = line.substr(at + 23);
    // The two step messages are counted; what remains is taken as an object path.
    if (text == "obj->next is not NULL!" || text.rfind("obj->next_layer: ", 0) == 0)
      ++steps;
    else
      walked.push_back(text);
  }
  // Every object below the path, each once, in the answer's order.
  std::vector<std::string> objects;
  // The requested object is in the answer but is not among the logged paths, so it is left out
  // here.
  for (const auto &[name, w] : entries(body))
    if (name.back() == '.' && name != p) objects.push_back(name);
  EXPECT_EQ(walked, objects);
  // Each object after the first takes at least one step to reach. If no object were found, the
  // unsigned subtraction would wrap to a huge number and the check would fail.
  EXPECT_GE(steps, objects.size() - 1);
}

// A full parameter name with NextLevel 1 is the one case with 9003; the other rows, from a missing
// argument to the template's path, give 9005. No part of a parameter list may appear beside the
// fault.
TEST_F(GetParamName, FaultsForBadArgumentsAndPaths) {
  load();
  const struct {
    const char *what;
    std::string body;
    int code;
  } cases[] = {
      {"full path with next level", gpn("InternetGatewayDevice.DeviceInfo.SpecVersion", "1"), 9003},
      {"NextLevel yes", gpn("InternetGatewayDevice.", "yes"), 9005},
      {"NextLevel empty", gpn("InternetGatewayDevice.", ""), 9005},
      {"no NextLevel",
       "<cwmp:GetParameterNames><ParameterPath>InternetGatewayDevice.</ParameterPath></cwmp:GetParameterNames>", 9005},
      {"no arguments", "<cwmp:GetParameterNames/>", 9005},
      {"unknown partial path", gpn("InternetGatewayDevice.Nope.", "0"), 9005},
      {"unknown full path", gpn("InternetGatewayDevice.Nope", "0"), 9005},
      {"template", gpn("InternetGatewayDevice.WANDevice.0.", "1"), 9005},
      {"huge path", gpn("InternetGatewayDevice." + std::string(3000, 'x') + ".", "1"), 9005},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string body = call(c.body);
    EXPECT_NE(body.find(fault_code(c.code)), std::string::npos) << body;
    EXPECT_EQ(body.find("ParameterInfoStruct"), std::string::npos) << body;
  }
}

// The requested path has 22 + 47 + 1 = 70 characters, but the parameter's name below it reaches
// 270. The replacement text ends with the DeviceInfo tag it replaced, so that object stays in the
// model behind the new one. Both NextLevel values must end in the same fault.
TEST_F(GetParamName, NamesThatWouldOutgrowTheirBufferEndWith9002) {
  const std::string obj(47, 'L');
  load(false, compact_model_with("<obj name=\"DeviceInfo\" rw=\"0\">",
                                 "<obj name=\"" + obj + "\" rw=\"0\"><param name=\"" + std::string(200, 'p') +
                                     "\" type=\"s\" rw=\"0\" dev_func=\"f\"/></obj><obj name=\"DeviceInfo\" rw=\"0\">"));
  for (const char *next : {"0", "1"}) {
    SCOPED_TRACE(next);
    const std::string body = call(gpn("InternetGatewayDevice." + obj + ".", next));
    EXPECT_NE(body.find(fault_code(9002)), std::string::npos) << body;
  }
}

}  // namespace
