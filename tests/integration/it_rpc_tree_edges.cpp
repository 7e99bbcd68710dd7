// Edge cases of the parameter-tree RPCs in real sessions with the scripted ACS
// simulator on the compact profile: type checks and conversions, a device
// refusal in the middle of a SetParameterValues, the GetParameterNames table,
// attributes over partial paths, full tables and deleted instances, and the
// device answers that ask for a reboot, a bootstrap or a diagnostics run.
// Every answer is checked against the CWMP schema.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent_process.h"
#include "cwmp_schema.h"
#include "it_session_support.h"

using namespace std::chrono_literals;
using sessiontest::AcsSim;
using sessiontest::body_of;
using sessiontest::gpv;
using sessiontest::Rec;
using sessiontest::rpc;
using testsupport::AgentSandbox;
using testsupport::Process;

namespace {


// Checks the parameter-tree RPCs by running the agent against a scripted ACS and comparing the XML
// it answers. Small builders turn C strings into request bodies, and the fixture's run() plays a
// list of them as one session, so answer i belongs to request i. All requests of a list act on the
// same device state, which makes their order part of each test: later reads show what earlier
// writes, adds and deletes left. Some tests then look past the answers at attri.conf, the recorded
// reboots or further sessions. Model edits and environment changes must come before run(), which
// starts the agent.
std::string replace_all(std::string text, const std::string &from, const std::string &to) {
  // The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
  // again. `from` must not be empty: an empty string matches at each position and the loop would
  // not end.
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

// Texts between <tag> and </tag>, in order.
std::vector<std::string> texts_of(const std::string &xml, const std::string &tag) {
  // The opening tag is matched literally, so an element with attributes, such as <Value
  // xsi:type="...">, is not found; the tests use this for <Name>.
  std::vector<std::string> out;
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  for (size_t pos = xml.find(open); pos != std::string::npos; pos = xml.find(open, pos + open.size())) {
    const size_t end = xml.find(close, pos);
    // An opening tag without its closing tag ends the scan, and the texts gathered so far are
    // returned.
    if (end == std::string::npos) break;
    out.push_back(xml.substr(pos + open.size(), end - pos - open.size()));
  }
  return out;
}

// Counts matches that do not overlap, since each search starts behind the previous match. The
// needle must not be empty or the loop would not end.
int count_of(const std::string &hay, const std::string &needle) {
  int n = 0;
  for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + needle.size())) ++n;
  return n;
}

// One entry of a SetParameterValues list. The type is sent as given and need not fit the
// parameter, which is how the tests provoke type faults.
struct V {
  const char *name;
  const char *type;
  const char *value;
};
// The count in arrayType comes from the list itself, so the two agree. Names and values go in
// without XML escaping, so callers must pass text that needs none.
std::string spv(std::initializer_list<V> values, const char *key) {
  std::string body = "<cwmp:SetParameterValues><ParameterList SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[" +
                     std::to_string(values.size()) + "]\">";
  for (const V &v : values)
    body += std::string("<ParameterValueStruct><Name>") + v.name + "</Name><Value xsi:type=\"" + v.type + "\">" +
            v.value + "</Value></ParameterValueStruct>";
  return body + "</ParameterList><ParameterKey>" + key + "</ParameterKey></cwmp:SetParameterValues>";
}

// A null next_level leaves the NextLevel element out altogether, which is a different case from
// sending a bad value in it.
std::string gpn(const char *path, const char *next_level) {
  std::string body = std::string("<cwmp:GetParameterNames><ParameterPath>") + path + "</ParameterPath>";
  if (next_level) body += std::string("<NextLevel>") + next_level + "</NextLevel>";
  return body + "</cwmp:GetParameterNames>";
}

// One struct of a SetParameterAttributes list; the notification is text so that values the agent
// must refuse can be sent as well.
struct A {
  const char *name;
  const char *noti;
};
// NotificationChange is fixed at 1 and AccessListChange at 0, so these requests ask for a new
// notification level and leave the access list alone.
std::string spa(std::initializer_list<A> structs) {
  std::string body = "<cwmp:SetParameterAttributes><ParameterList SOAP-ENC:arrayType=\"cwmp:SetParameterAttributesStruct[" +
                     std::to_string(structs.size()) + "]\">";
  for (const A &a : structs)
    body += std::string("<SetParameterAttributesStruct><Name>") + a.name +
            "</Name><NotificationChange>1</NotificationChange><Notification>" + a.noti +
            "</Notification><AccessListChange>0</AccessListChange><AccessList SOAP-ENC:arrayType=\"xsd:string[0]\"/>"
            "</SetParameterAttributesStruct>";
  return body + "</ParameterList></cwmp:SetParameterAttributes>";
}

// Asks for exactly one name, which may also be a partial path ending in a dot; the answer then has
// one struct for each parameter below it.
std::string gpa(const char *name) {
  return std::string("<cwmp:GetParameterAttributes><ParameterNames SOAP-ENC:arrayType=\"xsd:string[1]\"><string>") +
         name + "</string></ParameterNames></cwmp:GetParameterAttributes>";
}

std::string add_obj(const char *path, const char *key) {
  return std::string("<cwmp:AddObject><ObjectName>") + path + "</ObjectName><ParameterKey>" + key +
         "</ParameterKey></cwmp:AddObject>";
}
std::string del_obj(const char *path, const char *key) {
  return std::string("<cwmp:DeleteObject><ObjectName>") + path + "</ObjectName><ParameterKey>" + key +
         "</ParameterKey></cwmp:DeleteObject>";
}

// Matches a code at either level of a SetParameterValues fault, the general one or that of a
// single parameter; param_fault() ties a code to its parameter.
std::string fault(int code) { return "<FaultCode>" + std::to_string(code) + "</FaultCode>"; }
// Builds the start of one parameter's fault entry: the name directly followed by its code. The
// entry is left open on purpose, so whatever follows the code does not affect the match.
std::string param_fault(const char *name, int code) {
  return std::string("<SetParameterValuesFault><ParameterName>") + name + "</ParameterName>" + fault(code);
}

// This signed parameter and the unsigned one below let the value test use -1 and 4294967295, which
// share the same 32 bits and would be mixed up by a conversion that ignores the type.
const char kMaxKeep[] = "InternetGatewayDevice.ManagementServer.STUNMaximumKeepAlivePeriod";  // int
const char kMinKeep[] = "InternetGatewayDevice.ManagementServer.STUNMinimumKeepAlivePeriod";  // unsignedInt
const char kStun[] = "InternetGatewayDevice.ManagementServer.STUNServerAddress";
const char kUpgrades[] = "InternetGatewayDevice.ManagementServer.UpgradesManaged";  // boolean
const char kNtp[] = "InternetGatewayDevice.Time.NTPServer1";
const char kProv[] = "InternetGatewayDevice.DeviceInfo.ProvisioningCode";
const char kCustomer[] = "InternetGatewayDevice.DeviceInfo.Customerid";
const char kMtu[] = "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.MaxMTUSize";
// Read back at the end of a session to see which request last handed its ParameterKey over.
const char kKey[] = "InternetGatewayDevice.ManagementServer.ParameterKey";

// Holds one sandbox, one simulator and one agent per test. A test may adjust the environment or
// the model first, then calls run() once and inspects the answers and the files left in the
// sandbox.
class RpcTreeEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    box_.install_model();
    // Has to be in the environment before run() starts the agent with it. The tests count reboots
    // through the `reboots` file in the state directory.
    box_.env()["SIMGW_REBOOT"] = "record";
    box_.store_set("0x300020", "0", "short");  // no periodic inform
  }
  void TearDown() override {
    // The pointer is still null when a test ends before run() has started the agent.
    if (agent_) agent_->stop(SIGKILL, 5s);
  }
  // Replaces the installed TR-098 model by the compact one with every `from` turned into `to`.
  void edit_model(const std::vector<std::pair<std::string, std::string>> &edits) {
    // Starts from the source tree's copy, not the installed file, so a second call would drop the
    // edits of the first. Within one call the edits build on each other in order.
    std::string text = testsupport::read_file(std::string(CPE_SOURCE_DIR) + "/examples/param.xml");
    for (const auto &[from, to] : edits) {
      // Without this check a renamed attribute in the model would leave the stock function in
      // place, and the test would fail much later for no visible reason. ASSERT needs a function
      // that returns void, hence no result here.
      ASSERT_NE(text.find(from), std::string::npos) << from;
      text = replace_all(text, from, to);
    }
    ASSERT_TRUE(testsupport::write_file(box_.conf_dir() + "param.xml", text));
  }
  // One session: the requests in order, then an empty answer; `later` sessions
  // are scripted after it (each a JSON list of steps). Returns the agent's
  // answer to each request, every one checked against the schema.
  std::vector<std::string> run(const std::vector<std::string> &requests, const std::string &later = "") {
    // Builds the script as JSON text: the Inform's answer, one step per request, then the empty
    // answer that lets the session end.
    std::string session = R"([{"type":"inform_response"})";
    for (const std::string &r : requests) session += "," + rpc(r);
    session += R"(,{"type":"empty"}])";
    // The simulator must exist first, because its URL is stored for the agent below. `later`
    // brings no leading comma of its own; one is added only when it is not empty, to keep the JSON
    // valid.
    acs_ = std::make_unique<AcsSim>(std::vector<std::string>{},
                                    "{\"sessions\":[" + session + (later.empty() ? "" : "," + later) + "]}");
    EXPECT_GT(acs_->port(), 0);
    box_.store_set("0x300005", acs_->url());
    agent_ = std::make_unique<Process>(CPE_AGENT_PATH,
                                       std::vector<std::string>{"-F", box_.conf_dir(), "-P", box_.log_dir(), "-M",
                                                                "1", "-L", "4"},
                                       box_.env(), box_.root());
    // The Inform, the empty POST that asks for requests, one answer each; the
    // ACS's 204 to the last answer ends the session.
    const bool done =
        acs_->wait_for([&](const std::vector<Rec> &r) { return r.size() >= requests.size() + 2; }, 40s);
    // EXPECT is used because ASSERT cannot be used in a function that returns a value. On a
    // timeout the log is printed and an empty list returned, so the caller's ASSERT_EQ on the size
    // stops the test before it indexes anything.
    EXPECT_TRUE(done) << acs_->dump() << testsupport::read_file(box_.log_dir() + "cpe.log");
    std::vector<std::string> answers;
    if (!done) return answers;
    // There may be more records than waited for when later sessions have begun, but the first
    // session's come first, so the fixed offsets hold. With 7 requests the wait is for 9 records:
    // r[0] is the Inform, r[1] the empty POST and r[2] to r[8] the answers.
    const std::vector<Rec> r = acs_->records();
    EXPECT_EQ(r[0].kind(), "Inform");
    EXPECT_EQ(r[1].kind(), "empty");
    for (size_t i = 0; i < requests.size(); ++i) {
      answers.push_back(body_of(r[i + 2]));
      // Adds the request to the message of a failed schema check, which otherwise would not show
      // which answer of the session was wrong.
      SCOPED_TRACE(requests[i]);
      EXPECT_SCHEMA_VALID(answers.back());
    }
    return answers;
  }
  std::string gw(const char *name) { return testsupport::read_file(box_.state_dir() + name); }
  // Names of the records in attri.conf.
  std::vector<std::string> stored_names() {
    // The file is a 4-byte count in the machine's own byte order followed by records of 332 bytes,
    // each starting with a NUL-terminated name. A change of the record layout in the agent has to
    // be followed here.
    const std::string attri = testsupport::read_file(box_.conf_dir() + "attri.conf");
    std::vector<std::string> out;
    // A file too short to hold the count is taken as having no records.
    if (attri.size() < 4) return out;
    int32_t count = 0;
    std::memcpy(&count, attri.data(), 4);
    // The count is not relied on alone: a record is read only if it lies wholly in the file.
    // Record 0 needs 336 bytes and record 1 needs 668, so a cut-off last record is left out.
    for (int32_t i = 0; i < count && 4 + 332 * static_cast<size_t>(i + 1) <= attri.size(); ++i)
      out.emplace_back(attri.c_str() + 4 + 332 * static_cast<size_t>(i));
    return out;
  }

  // Members are destroyed in reverse order: the agent goes first, then the simulator it talks to,
  // and the sandbox with their files last.
  AgentSandbox box_;
  std::unique_ptr<AcsSim> acs_;
  std::unique_ptr<Process> agent_;
};

// Contrasts two kinds of refusal. A value that fails the type checks stops the request before
// anything is written, while a refusal by the device in the middle of the list leaves the other
// values written. Requests 4 and 6 read the state back after each kind.
TEST_F(RpcTreeEdges, SetParameterValuesChecksConvertsAndKeepsWritesAroundADeviceRefusal) {
  const std::vector<std::string> a = run({
      spv({{kStun, "xsd:string", "never.example"}, {kMaxKeep, "xsd:string", "5"}}, "k-type"),      // 0
      spv({{kMaxKeep, "xsd:int", "5a"}}, "k-5a"),                                                    // 1
      spv({{kUpgrades, "xsd:boolean", "TRUE"}}, "k-TRUE"),                                           // 2
      spv({{kMaxKeep, "xsd:int", "-1"},                                                              // 3
           {kMinKeep, "xsd:unsignedInt", "4294967295"},
           {kNtp, "xsd:string", ""},
           {kUpgrades, "xsd:boolean", "1"}},
          "k-values"),
      gpv({kMaxKeep, kMinKeep, kNtp, kUpgrades, kStun}),                                              // 4
      // The gateway refuses an MTU of 10: the first and third values stay written.
      spv({{kProv, "xsd:string", "prov-1"}, {kMtu, "xsd:unsignedInt", "10"}, {kCustomer, "xsd:string", "cust-1"}},
          "k-middle"),                                                                                // 5
      gpv({kProv, kCustomer, kMtu, kKey}),                                                            // 6
  });
  ASSERT_EQ(a.size(), 7u);
  // The fault has two levels: 9003 for the request as a whole, and 9006 for the parameter whose
  // xsd:string type does not fit an int.
  EXPECT_NE(a[0].find(fault(9003)), std::string::npos) << a[0];
  EXPECT_NE(a[0].find(param_fault(kMaxKeep, 9006)), std::string::npos) << a[0];
  // The STUN address in the same request was acceptable, so it must not get an entry of its own.
  EXPECT_EQ(count_of(a[0], "<SetParameterValuesFault>"), 1) << a[0];
  // The whole text must be a number: "5a" is refused with 9007 and not cut down to 5.
  EXPECT_NE(a[1].find(param_fault(kMaxKeep, 9007)), std::string::npos) << a[1];
  // Here the type is right and the text is wrong. Upper-case TRUE is not a valid xsd:boolean,
  // while the "1" of request 3 is.
  EXPECT_NE(a[2].find(param_fault(kUpgrades, 9007)), std::string::npos) << a[2];
  EXPECT_NE(a[3].find("<cwmp:SetParameterValuesResponse><Status>0</Status>"), std::string::npos) << a[3];

  // Both ends come back unchanged: -1 keeps its sign and 4294967295, the largest 32-bit unsigned
  // value, does not turn into -1.
  EXPECT_NE(a[4].find("<Value xsi:type=\"xsd:int\">-1</Value>"), std::string::npos) << a[4];
  EXPECT_NE(a[4].find("<Value xsi:type=\"xsd:unsignedInt\">4294967295</Value>"), std::string::npos) << a[4];
  EXPECT_NE(a[4].find("<Value xsi:type=\"xsd:boolean\">1</Value>"), std::string::npos) << a[4];
  // An empty string may be written as an open and close pair or as a self-closing element; both
  // mean the same in XML, so either form passes.
  const bool ntp_empty = a[4].find("<Name>" + std::string(kNtp) + "</Name><Value xsi:type=\"xsd:string\"></Value>") !=
                             std::string::npos ||
                         a[4].find("<Name>" + std::string(kNtp) + "</Name><Value xsi:type=\"xsd:string\" />") !=
                             std::string::npos;
  EXPECT_TRUE(ntp_empty) << a[4];
  EXPECT_EQ(a[4].find("never.example"), std::string::npos) << a[4];  // refused request wrote nothing
  EXPECT_EQ(count_of(a[4], "<ParameterValueStruct>"), 5) << a[4];

  EXPECT_NE(a[5].find(fault(9003)), std::string::npos) << a[5];
  // The type and text of "10" are fine, so this 9007 comes from the device's refusal. The entry
  // count below shows that the values on either side of it are not reported as failed.
  EXPECT_NE(a[5].find(param_fault(kMtu, 9007)), std::string::npos) << a[5];
  EXPECT_EQ(count_of(a[5], "<SetParameterValuesFault>"), 1) << a[5];
  // The third value being there shows that the agent went on with the list after the refusal of
  // the second.
  EXPECT_NE(a[6].find(">prov-1</Value>"), std::string::npos) << a[6];
  EXPECT_NE(a[6].find(">cust-1</Value>"), std::string::npos) << a[6];
  EXPECT_EQ(a[6].find("<Value xsi:type=\"xsd:unsignedInt\">10</Value>"), std::string::npos) << a[6];
  // The key of the last request that succeeded; the failed one did not hand its key over.
  EXPECT_NE(a[6].find(">k-values</Value>"), std::string::npos) << a[6];
  EXPECT_TRUE(gw("reboots").empty());
}

TEST_F(RpcTreeEdges, GetParameterValuesOverTheWholeTreeAgreesWithGetParameterNames) {
  // Write-only parameters read back empty, so the empty name answers the whole
  // TR-098 tree of the compact profile, secrets included by name only.
  const std::vector<std::string> b =
      run({gpv({""}), gpn("", "0"), gpv({"InternetGatewayDevice.LANDevice.1.LANHostConfigManagement."})});
  ASSERT_EQ(b.size(), 3u);
  // A partial path answers with the parameters below it, four for this object, and the count is
  // stated in arrayType.
  EXPECT_NE(b[2].find("cwmp:ParameterValueStruct[4]"), std::string::npos) << b[2];
  const std::vector<std::string> values = texts_of(b[0], "Name");
  // Must stop the test here, since front() on an empty vector is undefined.
  ASSERT_FALSE(values.empty()) << b[0];
  EXPECT_EQ(values.front(), "InternetGatewayDevice.DeviceSummary");
  EXPECT_NE(b[0].find("cwmp:ParameterValueStruct[" + std::to_string(values.size()) + "]"), std::string::npos);
  // GetParameterNames lists objects too, and their names end in a dot. Dropping those leaves the
  // parameters, the only entries that GetParameterValues can have.
  std::set<std::string> parameters;
  for (const std::string &n : texts_of(b[1], "Name"))
    if (n.back() != '.') parameters.insert(n);
  // Compared as sets, so the two RPCs need not agree on order. Sets also hide duplicates, which is
  // why the sizes are compared next: a name listed twice would make `values` longer than the set.
  EXPECT_EQ(std::set<std::string>(values.begin(), values.end()), parameters);
  EXPECT_EQ(values.size(), parameters.size());  // no name twice
  // CWMP instance numbers start at 1, so a path with .0. in it does not name a real instance.
  for (const std::string &n : values) EXPECT_EQ(n.find(".0."), std::string::npos) << n;
  EXPECT_TRUE(parameters.count(
      "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.ExternalIPAddress"));
  // Each text joins the name directly to an empty value, so the check fails if a value is given
  // out as well as if the parameter is left out.
  for (const char *secret : {"<Name>InternetGatewayDevice.ManagementServer.Password</Name>"
                             "<Value xsi:type=\"xsd:string\"></Value>",
                             "<Name>InternetGatewayDevice.UserInterface.AdminPassword</Name>"
                             "<Value xsi:type=\"xsd:base64Binary\"></Value>"})
    EXPECT_NE(b[0].find(secret), std::string::npos) << secret;
}

// Covers NextLevel 0 and 1 on the root, on an instance and on a single parameter, then the
// combinations that are refused.
TEST_F(RpcTreeEdges, GetParameterNamesFollowsItsTable) {
  const std::vector<std::string> a = run({
      gpn("", "1"),                                                     // 0
      gpn("", "0"),                                                     // 1
      gpn("InternetGatewayDevice.LANDevice.1.", "1"),                   // 2
      gpn("InternetGatewayDevice.Time.", "0"),                          // 3
      gpn("InternetGatewayDevice.ManagementServer.Password", "0"),      // 4
      gpn("InternetGatewayDevice.ManagementServer.Password", "true"),   // 5
      gpn("InternetGatewayDevice.Nope.", "0"),                          // 6
      gpn("InternetGatewayDevice.Time.", "yes"),                        // 7
      gpn("InternetGatewayDevice.Time.", nullptr),                      // 8
  });
  ASSERT_EQ(a.size(), 9u);
  // The next level below the empty path is just the root object. The whole list is matched, so an
  // extra entry would fail it.
  EXPECT_NE(a[0].find("<ParameterList xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"cwmp:ParameterInfoStruct[1]\">"
                      "<ParameterInfoStruct><Name>InternetGatewayDevice.</Name><Writable>0</Writable>"
                      "</ParameterInfoStruct></ParameterList>"),
            std::string::npos)
      << a[0];

  const std::vector<std::string> all = texts_of(a[1], "Name");
  ASSERT_GE(all.size(), 3u) << a[1];
  // With NextLevel 0 the list starts with the object that was asked for and then goes down into
  // it. With NextLevel 1, as in request 2, the object itself is not listed.
  EXPECT_EQ(all[0], "InternetGatewayDevice.");
  EXPECT_EQ(all[1], "InternetGatewayDevice.DeviceSummary");
  EXPECT_NE(a[1].find("cwmp:ParameterInfoStruct[" + std::to_string(all.size()) + "]"), std::string::npos);
  for (const std::string &n : all) EXPECT_EQ(n.find(".0."), std::string::npos) << n;
  EXPECT_TRUE(std::count(all.begin(), all.end(), "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.") == 1);

  // Next level of an instance: its parameters, then its objects in chain order.
  const std::vector<std::string> level = texts_of(a[2], "Name");
  const std::vector<std::string> objects = {"InternetGatewayDevice.LANDevice.1.LANHostConfigManagement.",
                                            "InternetGatewayDevice.LANDevice.1.WLANConfiguration.",
                                            "InternetGatewayDevice.LANDevice.1.Hosts."};
  // Two parameters and three objects. The size has to be certain before begin() + 2 is used below.
  ASSERT_EQ(level.size(), 5u) << a[2];
  EXPECT_EQ(std::vector<std::string>(level.begin() + 2, level.end()), objects);
  // The order of the two parameters is left open by comparing sets; the order of the objects above
  // is fixed.
  EXPECT_EQ(std::set<std::string>(level.begin(), level.begin() + 2),
            (std::set<std::string>{"InternetGatewayDevice.LANDevice.1.LANEthernetInterfaceNumberOfEntries",
                                   "InternetGatewayDevice.LANDevice.1.LANWLANConfigurationNumberOfEntries"}));

  // The object itself and its three parameters, the same three that the attributes test counts
  // under this path.
  const std::vector<std::string> time = texts_of(a[3], "Name");
  ASSERT_EQ(time.size(), 4u) << a[3];
  EXPECT_EQ(time[0], "InternetGatewayDevice.Time.");
  EXPECT_NE(a[3].find("<Name>InternetGatewayDevice.Time.</Name><Writable>0</Writable>"), std::string::npos);
  EXPECT_NE(a[3].find("<Name>InternetGatewayDevice.Time.NTPServer1</Name><Writable>1</Writable>"), std::string::npos);
  EXPECT_NE(a[3].find("<Name>InternetGatewayDevice.Time.CurrentLocalTime</Name><Writable>0</Writable>"),
            std::string::npos);

  // A write-only parameter is writable.
  EXPECT_NE(a[4].find("cwmp:ParameterInfoStruct[1]\"><ParameterInfoStruct><Name>"
                      "InternetGatewayDevice.ManagementServer.Password</Name><Writable>1</Writable>"),
            std::string::npos)
      << a[4];
  // Entry i belongs to request 5 + i: NextLevel true on a full parameter name gives 9003; an
  // unknown path, a NextLevel that is no boolean and a missing NextLevel give 9005.
  const int codes[] = {9003, 9005, 9005, 9005};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NE(a[5 + i].find(fault(codes[i])), std::string::npos) << a[5 + i];
    // A refusal must not carry part of a name list.
    EXPECT_EQ(a[5 + i].find("ParameterInfoStruct"), std::string::npos) << a[5 + i];
  }
}

// Sets notification levels through partial paths and checks that a request with one bad struct
// leaves no trace, either in the attributes read back or in the records stored in attri.conf.
TEST_F(RpcTreeEdges, AttributesOverPartialPathsAndRefusalsThatChangeNothing) {
  const std::vector<std::string> a = run({
      spa({{"InternetGatewayDevice.Time.", "2"}}),                                  // 0
      gpa("InternetGatewayDevice.Time."),                                           // 1
      spa({{"InternetGatewayDevice.ManagementServer.", "1"}}),                      // 2: URL has noti_rw 0
      spa({{kCustomer, "1"}, {"InternetGatewayDevice.DeviceInfo.Nope", "1"}}),      // 3
      spa({{kCustomer, "1"}, {"InternetGatewayDevice.Time.NTPServer1", "3"}}),      // 4
      gpa(kCustomer),                                                               // 5
      spa({{"InternetGatewayDevice.Time.LocalTimeZone", "0"}}),                     // 6: back to the default
  });
  ASSERT_EQ(a.size(), 7u);
  EXPECT_NE(a[0].find("<cwmp:SetParameterAttributesResponse />"), std::string::npos) << a[0];
  // One struct on a partial path reached all three parameters below it.
  EXPECT_EQ(count_of(a[1], "<Notification>2</Notification>"), 3) << a[1];
  EXPECT_NE(a[1].find("cwmp:ParameterAttributeStruct[3]"), std::string::npos) << a[1];
  // One parameter under the path that does not allow a change of notification is enough to refuse
  // the whole partial path.
  EXPECT_NE(a[2].find(fault(9009)), std::string::npos) << a[2];
  // In this request and the next the first struct is valid and the second is not: an unknown name
  // gives 9005, a notification value of 3 gives 9003.
  EXPECT_NE(a[3].find(fault(9005)), std::string::npos) << a[3];
  EXPECT_NE(a[4].find(fault(9003)), std::string::npos) << a[4];
  // Neither refused request applied its first struct.
  EXPECT_NE(a[5].find("<Name>" + std::string(kCustomer) + "</Name><Notification>0</Notification>"), std::string::npos)
      << a[5];
  EXPECT_NE(a[6].find("<cwmp:SetParameterAttributesResponse />"), std::string::npos) << a[6];
  std::vector<std::string> names = stored_names();
  std::sort(names.begin(), names.end());
  // Request 0 stored three records and request 6 removed LocalTimeZone's by setting it back to 0,
  // which leaves two. The names also show that the refused requests stored nothing. They are
  // sorted first because the order in the file is not under test.
  EXPECT_EQ(names, (std::vector<std::string>{"InternetGatewayDevice.Time.CurrentLocalTime",
                                             "InternetGatewayDevice.Time.NTPServer1"}));
}

// Fills a table to its limit, deletes an instance from the middle and checks what remains of its
// number, its parameters and its attribute records.
TEST_F(RpcTreeEdges, FullTablesInstancePathsAndADeletedInstanceWithItsRecords) {
  const char *wan = "InternetGatewayDevice.WANDevice.";
  const std::vector<std::string> a = run({
      add_obj(wan, "k-a1"),                                                                   // 0
      add_obj(wan, "k-a2"),                                                                   // 1
      add_obj(wan, "k-a3"),                                                                   // 2
      add_obj(wan, "k-a4"),                                                                   // 3: max 4 reached
      add_obj("InternetGatewayDevice.WANDevice.2.", "k-x"),                                   // 4
      add_obj("InternetGatewayDevice.DeviceInfo.", "k-x"),                                    // 5
      spa({{"InternetGatewayDevice.WANDevice.3.", "1"}}),                                     // 6
      spa({{"InternetGatewayDevice.WANDevice.2.WANConnectionNumberOfEntries", "2"}}),         // 7
      del_obj("InternetGatewayDevice.WANDevice.3.", "k-d1"),                                  // 8
      del_obj(wan, "k-x"),                                                                    // 9: a table
      del_obj("InternetGatewayDevice.WANDevice.3.", "k-x"),                                   // 10: gone
      gpn(wan, "1"),                                                                          // 11
      gpv({"InternetGatewayDevice.WANDevice.3.WANConnectionNumberOfEntries"}),               // 12
      gpv({kKey}),                                                                            // 13
  });
  ASSERT_EQ(a.size(), 14u);
  // Instance 1 is already in the model, so the three adds get 2, 3 and 4, and the fourth finds the
  // table full.
  for (int i = 0; i < 3; ++i)
    EXPECT_NE(a[static_cast<size_t>(i)].find("<cwmp:AddObjectResponse><InstanceNumber>" + std::to_string(i + 2) +
                                             "</InstanceNumber><Status>0</Status>"),
              std::string::npos)
        << a[static_cast<size_t>(i)];
  EXPECT_NE(a[3].find(fault(9004)), std::string::npos) << a[3];
  // Adding needs the path of a table. An instance of one gives 9005, and an object that is no
  // table gives 9001.
  EXPECT_NE(a[4].find(fault(9005)), std::string::npos) << a[4];
  EXPECT_NE(a[5].find(fault(9001)), std::string::npos) << a[5];
  EXPECT_NE(a[6].find("<cwmp:SetParameterAttributesResponse />"), std::string::npos) << a[6];
  EXPECT_NE(a[8].find("<cwmp:DeleteObjectResponse><Status>0</Status>"), std::string::npos) << a[8];
  // Deleting needs the path of an instance, so the table itself is refused with the same code as
  // the instance that is already gone in request 10.
  EXPECT_NE(a[9].find(fault(9005)), std::string::npos) << a[9];
  EXPECT_NE(a[10].find(fault(9005)), std::string::npos) << a[10];
  // The remaining instances keep their numbers: 4 does not move down into the gap left by 3.
  EXPECT_EQ(texts_of(a[11], "Name"),
            (std::vector<std::string>{"InternetGatewayDevice.WANDevice.1.", "InternetGatewayDevice.WANDevice.2.",
                                      "InternetGatewayDevice.WANDevice.4."}));
  EXPECT_NE(a[12].find(fault(9005)), std::string::npos) << a[12];
  // The delete was the last change that succeeded. The refused requests after the adds all carried
  // k-x, which must not show up here.
  EXPECT_NE(a[13].find(">k-d1</Value>"), std::string::npos) << a[13];
  // Only the record of the instance that still exists is left.
  EXPECT_EQ(stored_names(),
            (std::vector<std::string>{"InternetGatewayDevice.WANDevice.2.WANConnectionNumberOfEntries"}));
}

// Follows what happens after a session when the device's answers ask for more work: the reboot,
// the bootstrap session and the diagnostics run with its own report.
TEST_F(RpcTreeEdges, DeviceAnswersAskingForRebootBootstrapAndDiagnostics) {
  // The device library: the simulated gateway plus functions that answer 1
  // (an add needing a reboot), 3 (a write asking for a bootstrap) and 2 (a
  // write asking for a diagnostics run).
  box_.env()["CPE_LIBDEV_PATH"] = RPC_TREE_DEV_PATH;
  // Each edit points one entry of the model at a replacement function in the test's device
  // library, so the rest of the model keeps its usual behaviour.
  edit_model({{"obj_dev_func=\"add_wandevice\"", "obj_dev_func=\"rpct_add_wandevice_reboot\""},
              {"dev_func=\"igd_InternetGatewayDevice_DeviceInfo_Customerid\"", "dev_func=\"rpct_customerid_bootstrap\""},
              {"dev_func=\"igd_InternetGatewayDevice_DeviceInfo_ProvisioningCode\"",
               "dev_func=\"rpct_provcode_diagnostic\""}});
  // The bootstrap session asks for the diagnostics run; it is reported in a third.
  const std::string bootstrap_session = "[" + std::string(R"({"type":"inform_response"},)") +
                                        rpc(spv({{kProv, "xsd:string", "prov-diag"}}, "k-diag")) +
                                        R"(,{"type":"empty"}])";
  const std::vector<std::string> a = run(
      {
          add_obj("InternetGatewayDevice.WANDevice.", "k-add"),   // 0
          add_obj("InternetGatewayDevice.WANDevice.", "k-add2"),  // 1: still one reboot task
          spv({{kCustomer, "xsd:string", "cust-boot"}}, "k-boot"),  // 2
          gpv({"InternetGatewayDevice.WANDevice.3.WANConnectionNumberOfEntries", kCustomer}),  // 3
      },
      bootstrap_session);
  ASSERT_EQ(a.size(), 4u);
  // Status 1 tells the ACS that the add was accepted but needs a reboot to take effect.
  EXPECT_NE(a[0].find("<cwmp:AddObjectResponse><InstanceNumber>2</InstanceNumber><Status>1</Status>"),
            std::string::npos)
      << a[0];
  EXPECT_NE(a[1].find("<InstanceNumber>3</InstanceNumber><Status>1</Status>"), std::string::npos) << a[1];
  // A bootstrap does not change the Status.
  EXPECT_NE(a[2].find("<cwmp:SetParameterValuesResponse><Status>0</Status>"), std::string::npos) << a[2];
  // An answer with values and no fault also shows that instance 3 can be read before the reboot
  // that its add asked for.
  EXPECT_NE(a[3].find(">cust-boot</Value>"), std::string::npos) << a[3];

  // After the session the device rebooted once, and the bootstrap brings the
  // next session, whose write asks for diagnostics; their completion the third.
  const auto informs = [&] {
    std::vector<Rec> out;
    for (const Rec &r : acs_->records())
      if (r.kind() == "Inform") out.push_back(r);
    return out;
  };
  // run() returns once the first session's answers are in, so the two sessions that follow have to
  // be waited for here. Two sessions are scripted; of the third, only the events in its Inform are
  // looked at.
  ASSERT_TRUE(agent_->wait_until([&] { return informs().size() >= 3; }, 40s))
      << acs_->dump() << testsupport::read_file(box_.log_dir() + "cpe.log");
  // Two adds asked for a reboot, yet one was recorded, so the requests were merged into a single
  // task.
  EXPECT_EQ(gw("reboots"), "1\n");
  const std::vector<std::string> second = informs()[1].events();
  EXPECT_NE(std::find(second.begin(), second.end(), "0 BOOTSTRAP"), second.end()) << informs()[1].line;
  const std::vector<Rec> all = acs_->records();
  // The first SetParameterValuesResponse belongs to the first session, the next one to the write
  // in the bootstrap session. The ASSERT between the searches is needed because resp + 1 is not
  // valid at the end of the list.
  const auto resp = std::find_if(all.begin(), all.end(),
                                 [](const Rec &r) { return r.kind() == "SetParameterValuesResponse"; });
  ASSERT_NE(resp, all.end());
  const auto later = std::find_if(resp + 1, all.end(), [](const Rec &r) { return r.kind() == "SetParameterValuesResponse"; });
  ASSERT_NE(later, all.end()) << acs_->dump();
  EXPECT_NE(body_of(*later).find("<Status>0</Status>"), std::string::npos) << body_of(*later);
  EXPECT_SCHEMA_VALID(body_of(*later));
  EXPECT_NE(gw("device.log").find("diagnostics run"), std::string::npos) << gw("device.log");
  const std::vector<std::string> third = informs()[2].events();
  EXPECT_NE(std::find(third.begin(), third.end(), "8 DIAGNOSTICS COMPLETE"), third.end()) << informs()[2].line;
  // Checked again after the third Inform, to see that neither the bootstrap nor the diagnostics
  // run caused another reboot.
  EXPECT_EQ(gw("reboots"), "1\n");
}

}  // namespace
