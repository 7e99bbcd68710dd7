// Whole-tree answers of the full standard models, written as text: each is
// one schema-valid message that Mini-XML reads and writes back unchanged, its
// arrayType counts its entries, and the names of GetParameterNames,
// GetParameterValues and GetParameterAttributes agree in content and order.
#include <string>
#include <vector>

#include "core/xml_layer.h"
#include "rpc_tree_fixture.h"
#include "transport/comm.h"
#include "test_session.h"

using namespace rpctest;

namespace {

// `<x ...></x>` written as `<x ... />`, the library's form of an element that
// holds nothing (an empty value reads back as no content at all).
std::string short_empty_elements(const std::string &xml) {
  std::string out;
  out.reserve(xml.size());
  size_t from = 0;
  for (size_t pos = xml.find("></"); pos != std::string::npos; pos = xml.find("></", pos + 3)) {
    const size_t open = xml.rfind('<', pos);
    const size_t name_end = xml.find_first_of(" >", open);
    const size_t close_end = xml.find('>', pos + 3);
    if (open == std::string::npos || xml[open + 1] == '/' ||
        xml.compare(pos + 3, close_end - pos - 3, xml, open + 1, name_end - open - 1) != 0)
      continue;
    out.append(xml, from, pos - from);
    out += " />";
    from = close_end + 1;
  }
  out.append(xml, from, std::string::npos);
  return out;
}

// The message read by Mini-XML and written again as it goes on the wire.
std::string through_the_library(const std::string &message) {
  const size_t decl_end = message.find("?>\n");
  XmlDoc doc(xml_load_string(message.c_str() + decl_end + 3));
  if (!doc) return "<unreadable>";
  mxml_node_t *env = xml_first_child_element(doc.get());
  std::string out = message.substr(0, decl_end + 3);
  if (!env || !xml_append_to_string(env, out)) return "<unwritable>";
  return out + "\n";
}

std::string array_size(const std::string &message, const std::string &type) {
  const std::string key = "SOAP-ENC:arrayType=\"cwmp:" + type + "[";
  const size_t pos = message.find(key);
  if (pos == std::string::npos) return "";
  return message.substr(pos + key.size(), message.find(']', pos) - pos - key.size());
}

class WholeTree : public RpcTreeTest {
 protected:
  // One answer: valid, unchanged through the library, its count right.
  std::string whole(const std::string &request, const std::string &type) {
    EXPECT_EQ(handle_body(request), 0);
    EXPECT_EQ(testsupport::test_session().cpe_env_num, 1u);
    const std::string message = answer();
    EXPECT_EQ(count_of(message, "<SOAP-ENV:Envelope"), 1);
    EXPECT_SCHEMA_VALID(message);
    EXPECT_EQ(short_empty_elements(message), through_the_library(message)) << type;
    EXPECT_EQ(array_size(message, type), std::to_string(count_of(message, "<" + type + ">"))) << type;
    return message;
  }
};

TEST_F(WholeTree, FullModelsAnsweredWholeAndAlike) {
  load(false, "", "full/");
  for (const std::string root : {"Device.", "InternetGatewayDevice."}) {
    const std::string names =
        whole("<cwmp:GetParameterNames><ParameterPath>" + root +
                  "</ParameterPath><NextLevel>false</NextLevel></cwmp:GetParameterNames>",
              "ParameterInfoStruct");
    const std::string asked = "<ParameterNames><string>" + root + "</string></ParameterNames>";
    const std::string values =
        whole("<cwmp:GetParameterValues>" + asked + "</cwmp:GetParameterValues>", "ParameterValueStruct");
    const std::string attributes =
        whole("<cwmp:GetParameterAttributes>" + asked + "</cwmp:GetParameterAttributes>", "ParameterAttributeStruct");
    std::vector<std::string> leaves;
    for (const std::string &n : names_in(names))
      if (n.back() != '.') leaves.push_back(n);
    EXPECT_GT(leaves.size(), 1000u) << root;
    EXPECT_GT(names.size(), 250000u) << root;
    EXPECT_EQ(names_in(values), leaves) << root;
    EXPECT_EQ(names_in(attributes), leaves) << root;
  }
}

// The ParameterValueStruct entries of an answer, in order.
std::vector<std::string> value_entries(const std::string &message) {
  std::vector<std::string> out;
  const std::string open = "<ParameterValueStruct>", close = "</ParameterValueStruct>";
  for (size_t pos = message.find(open); pos != std::string::npos; pos = message.find(open, pos)) {
    const size_t end = message.find(close, pos) + close.size();
    out.push_back(message.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

std::string gpv_of(const std::vector<std::string> &names) {
  std::string body = "<cwmp:GetParameterValues><ParameterNames SOAP-ENC:arrayType=\"xsd:string[" +
                     std::to_string(names.size()) + "]\">";
  for (const std::string &n : names) body += "<string>" + n + "</string>";
  return body + "</ParameterNames></cwmp:GetParameterValues>";
}

// An entry's name and type (the text around its value), and its value.
std::pair<std::string, std::string> split_value(const std::string &entry) {
  const size_t from = entry.find('>', entry.find("<Value")) + 1;
  const size_t to = entry.find("</Value>", from);
  return {entry.substr(0, from) + entry.substr(to), entry.substr(from, to - from)};
}

// A value read between two reads that gave `lo` and `hi` of one that moves
// with the clock (uptime, traffic counters, the local time) lies between
// them: numbers grow (a 32-bit counter may wrap), fixed-width times too.
bool between(const std::string &lo, const std::string &v, const std::string &hi) {
  const auto number = [](const std::string &t, unsigned long long *out) {
    if (t.empty() || t.size() > 19 || t.find_first_not_of("0123456789") != std::string::npos) return false;
    *out = std::stoull(t);
    return true;
  };
  unsigned long long a = 0, x = 0, b = 0;
  if (number(lo, &a) && number(v, &x) && number(hi, &b)) return a <= b ? a <= x && x <= b : x >= a || x <= b;
  return lo.size() == v.size() && v.size() == hi.size() && lo <= v && v <= hi;
}

class ExplicitNames : public WholeTree {
 protected:
  // Every parameter of both trees of `models` named one by one, in the
  // tree's order and out of it, is answered with the very entries of the
  // whole-subtree request. Some values move with the clock (uptime,
  // counters), and a slow machine (an emulated target) takes more than a
  // second per answer: an entry equal in two subtree answers around the
  // explicit one is equal in it; one that moved lies between them.
  void answered_as_their_subtree(const std::string &models) {
    load(false, "", models);
    for (const std::string root : {"Device.", "InternetGatewayDevice."}) {
      SCOPED_TRACE(models + root);
      const std::string subtree = gpv_of({root});
      const std::vector<std::string> names = names_in(whole(subtree, "ParameterValueStruct"));
      ASSERT_GT(names.size(), 50u);
      // Out of order: every 7th name, then the next residue, and so on.
      std::vector<size_t> order;
      for (size_t start = 0; start < 7; ++start)
        for (size_t i = start; i < names.size(); i += 7) order.push_back(i);
      std::vector<std::string> shuffled;
      for (size_t i : order) shuffled.push_back(names[i]);
      for (const bool in_order : {true, false}) {
        SCOPED_TRACE(in_order ? "in order" : "shuffled");
        const std::string request = gpv_of(in_order ? names : shuffled);
        const std::vector<std::string> before = value_entries(whole(subtree, "ParameterValueStruct"));
        const std::vector<std::string> asked = value_entries(whole(request, "ParameterValueStruct"));
        const std::vector<std::string> after = value_entries(whole(subtree, "ParameterValueStruct"));
        ASSERT_EQ(asked.size(), before.size());
        ASSERT_EQ(after.size(), before.size());
        size_t moved = 0;
        for (size_t k = 0; k < asked.size(); ++k) {
          const size_t i = in_order ? k : order[k];
          if (before[i] == after[i]) {
            ASSERT_EQ(asked[k], before[i]);
            continue;
          }
          ++moved;
          const auto [head, value] = split_value(asked[k]);
          const auto [head_before, value_before] = split_value(before[i]);
          const auto [head_after, value_after] = split_value(after[i]);
          ASSERT_EQ(head, head_before);
          ASSERT_EQ(head, head_after);
          EXPECT_TRUE(between(value_before, value, value_after)) << value_before << " " << value << " " << value_after;
        }
        EXPECT_LT(moved, before.size() / 10) << "most values stand still";
      }
    }
  }
};

TEST_F(ExplicitNames, CompactModelsAnswerAsTheirSubtree) { answered_as_their_subtree(""); }
TEST_F(ExplicitNames, FullModelsAnswerAsTheirSubtree) { answered_as_their_subtree("full/"); }

// The bound on a received message is derived from the loaded models: a
// GetParameterValues naming every parameter of both full trees, in the
// indented form ACSes send, fits it, while the compact profile keeps the
// floor.
TEST_F(WholeTree, ReceivedMessageBoundFitsARequestNamingEveryParameter) {
  load(false, "", "full/");
  std::string request = "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                        "xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\"><SOAP-ENV:Header><cwmp:ID "
                        "SOAP-ENV:mustUnderstand=\"1\">1</cwmp:ID></SOAP-ENV:Header><SOAP-ENV:Body>\n"
                        "  <cwmp:GetParameterValues>\n    <ParameterNames>\n";
  size_t leaves = 0;
  for (const std::string root : {"Device.", "InternetGatewayDevice."}) {
    const std::string names = whole("<cwmp:GetParameterNames><ParameterPath>" + root +
                                        "</ParameterPath><NextLevel>false</NextLevel></cwmp:GetParameterNames>",
                                    "ParameterInfoStruct");
    for (const std::string &n : names_in(names))
      if (n.back() != '.') {
        request += "      <string xsi:type=\"xsd:string\">" + n + "</string>\n";
        ++leaves;
      }
  }
  request += "    </ParameterNames>\n  </cwmp:GetParameterValues>\n</SOAP-ENV:Body></SOAP-ENV:Envelope>\n";
  EXPECT_GT(leaves, 6000u);
  EXPECT_GT(request.size(), kMinReceivedBody);
  EXPECT_LE(request.size(), received_message_bound());
  // Proportional to the models: not far above what they need.
  EXPECT_LT(received_message_bound(), 4 * request.size());

  load(false, "", "");
  EXPECT_EQ(received_message_bound(), kMinReceivedBody) << "the compact profile keeps the floor";
}

}  // namespace
