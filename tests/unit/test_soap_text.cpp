// The text writer of outgoing envelopes against the Mini-XML rendering of the
// same tree: escaping, unsafe device text, envelope framing, arrays with and
// without entries, and attached envelopes among tree parts of one message.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/global_res.h"
#include "core/logger.h"
#include "core/xml_layer.h"
#include "transport/httpgen.h"
#include "transport/soap_text.h"
#include "transport/soapgen.h"
#include "test_session.h"

namespace {

// How Mini-XML writes `text` as the content of an element.
std::string library_text(const char *text, bool safe) {
  XmlDoc e(mxmlNewElement(MXML_NO_PARENT, "v"));
  if (safe) xml_new_safe_text(e.get(), text);
  else mxmlNewOpaque(e.get(), text);
  std::string out;
  EXPECT_TRUE(xml_append_to_string(e.get(), out));
  return out;
}

// How Mini-XML writes `value` as an attribute.
std::string library_attribute(const char *value) {
  XmlDoc e(mxmlNewElement(MXML_NO_PARENT, "v"));
  mxmlElementSetAttr(e.get(), "a", value);
  std::string out;
  EXPECT_TRUE(xml_append_to_string(e.get(), out));
  return out;
}

TEST(SoapText, TextIsEscapedAndMadeSafeAsTheLibraryWritesIt) {
  const char *cases[] = {
      "",
      "plain value 1.2.3",
      "a&b<c>d\"e'f",
      "&amp; already an entity",
      "tab\tline\ncr\r",
      "ctl\x01\x08\x0b\x0c\x1f end",
      "del\x7f",
      "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",    // 2-, 3- and 4-byte sequences
      "lone \xc3 lead",                                      // a sequence cut short
      "overlong \xc0\x80 and \xe0\x80\x80",                  // overlong forms
      "surrogate \xed\xa0\x80",                              // U+D800
      "non-characters \xef\xbf\xbe \xef\xbf\xbf",            // U+FFFE, U+FFFF
      "beyond \xf4\x90\x80\x80",                             // above U+10FFFF
      "stray \x80\xbf continuation",
      "ends inside \xe2\x82",
  };
  for (const char *c : cases) {
    std::string safe = "<v>";
    xml_append_safe_escaped(safe, c);
    safe += "</v>";
    EXPECT_EQ(safe, c[0] ? library_text(c, true) : "<v></v>") << c;
    // Names and texts of the model are escaped only, as before.
    std::string plain = "<v>";
    xml_append_escaped(plain, c);
    plain += "</v>";
    if (c[0]) {
      EXPECT_EQ(plain, library_text(c, false)) << c;
    }
    std::string attribute = "<v a=\"";
    xml_append_escaped(attribute, c);
    attribute += "\" />";
    EXPECT_EQ(attribute, library_attribute(c)) << c;
  }
  std::string none;
  xml_append_safe_escaped(none, nullptr);
  EXPECT_EQ(none, "");
}

class SoapTextEnvelope : public ::testing::Test {
 protected:
  void SetUp() override {
    def_level = 0;
    testsupport::test_session().have_soap_head = 0;
    std::memset(testsupport::test_session().header_id_val, 0, sizeof testsupport::test_session().header_id_val);
  }
  void TearDown() override {
    if (testsupport::test_session().xmlroot) mxmlDelete(testsupport::test_session().xmlroot);
    testsupport::test_session().xmlroot = nullptr;
    testsupport::test_session().have_soap_head = 0;
  }
  static std::string wire(mxml_node_t *root) {
    std::string out;
    EXPECT_GT(soap_serialize_string(root, out), 0);
    return out;
  }
};

// One answer built both ways: the tree of the generator and the text of the
// writer give the same message, with or without header, entries or attributes.
TEST_F(SoapTextEnvelope, AnswerEqualsTheTreeRendering) {
  const struct {
    const char *id;  // null: the request had no cwmp:ID
    int entries;
    const char *attributes;  // as the array's start tag carries them
  } cases[] = {
      {"42", 2, " xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"cwmp:ParameterInfoStruct[2]\""},
      {nullptr, 1, " SOAP-ENC:arrayType=\"cwmp:ParameterAttributeStruct[1]\""},
      {"id with <&> \"quotes\"", 0, " xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[0]\""},
      {"", 0, ""},
  };
  for (const auto &c : cases) {
    testsupport::test_session().have_soap_head = c.id ? 1 : 0;
    copy_field(testsupport::test_session().header_id_val, c.id ? c.id : "");
    mxml_node_t *root = gen_xml_header(testsupport::test_session());
    ASSERT_NE(root, nullptr);
    mxml_node_t *method = gen_soap_frame(testsupport::test_session(), "GetParameterNamesResponse");
    ASSERT_NE(method, nullptr);
    mxml_node_t *list = mxmlNewElement(method, "ParameterList");
    // The attributes in the order the text gives them.
    std::string attrs = c.attributes;
    for (size_t pos = attrs.find(' '); pos != std::string::npos;) {
      const size_t eq = attrs.find("=\"", pos);
      const size_t end = attrs.find('"', eq + 2);
      mxmlElementSetAttr(list, attrs.substr(pos + 1, eq - pos - 1).c_str(), attrs.substr(eq + 2, end - eq - 2).c_str());
      pos = attrs.find(' ', end);
    }
    std::string text;
    soap_text_open(text, testsupport::test_session().version, c.id, "GetParameterNamesResponse");
    const size_t mark = text.size();
    for (int i = 0; i < c.entries; ++i) {
      mxml_node_t *s = mxmlNewElement(list, "ParameterInfoStruct");
      mxmlNewOpaque(mxmlNewElement(s, "Name"), "A.<B>&\"C\"");
      mxmlNewInteger(mxmlNewElement(s, "Writable"), -i);
      text += "<ParameterInfoStruct>";
      soap_text_element(text, "Name", "A.<B>&\"C\"");
      soap_text_int_element(text, "Writable", -i);
      text += "</ParameterInfoStruct>";
    }
    soap_text_wrap(text, mark, "ParameterList", c.attributes);
    soap_text_close(text, "GetParameterNamesResponse");
    const std::string expected = wire(root);
    mxmlDelete(root);
    testsupport::test_session().xmlroot = nullptr;
    root = gen_xml_header(testsupport::test_session());
    ASSERT_TRUE(soap_attach_text(root, std::move(text)));
    EXPECT_EQ(wire(root), expected) << (c.id ? c.id : "(no id)");
  }
}

// Text parts and tree parts of one message go out in the order they were
// added; the fixed-buffer form gives the same bytes and -2 when they do not fit.
TEST_F(SoapTextEnvelope, AttachedTextKeepsItsPlaceInTheMessage) {
  mxml_node_t *root = gen_xml_header(testsupport::test_session());
  ASSERT_NE(gen_soap_frame(testsupport::test_session(), "First"), nullptr);
  std::string text;
  soap_text_open(text, testsupport::test_session().version, nullptr, "Second");
  soap_text_close(text, "Second");
  const std::string second = text;
  ASSERT_TRUE(soap_attach_text(root, std::move(text)));
  ASSERT_NE(gen_method_fault(root, testsupport::test_session().version, nullptr, "", 9002), nullptr);
  const std::string whole = wire(root);
  std::string consumed;
  EXPECT_EQ(soap_serialize_consuming(root, consumed), static_cast<int>(whole.size()));
  EXPECT_EQ(consumed, whole) << "a message of several parts is written whole, its parts kept";
  const size_t first = whole.find("<cwmp:First");
  const size_t at = whole.find(second);
  const size_t fault = whole.find("<SOAP-ENV:Fault>");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(at, std::string::npos);
  ASSERT_NE(fault, std::string::npos);
  EXPECT_LT(first, at);
  EXPECT_LT(at + second.size(), fault);
  EXPECT_EQ(whole.substr(0, 39), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  EXPECT_EQ(whole.back(), '\n');

  std::string buf(whole.size() + 1, '\0');
  EXPECT_EQ(soap_serialize(root, buf.data(), static_cast<int>(buf.size())), static_cast<int>(whole.size()));
  EXPECT_EQ(std::string(buf.c_str()), whole);
  for (size_t cut : {at + 10, at + second.size()}) {
    std::string small(cut, '\0');
    EXPECT_EQ(soap_serialize(root, small.data(), static_cast<int>(small.size())), -2) << cut;
  }
  EXPECT_FALSE(soap_attach_text(nullptr, std::string("x")));
  EXPECT_EQ(soap_attached_text(root), nullptr);
  EXPECT_EQ(soap_attached_text(nullptr), nullptr);
}

// A message made of text alone is a message: it is sent, not taken for one
// without envelope; its text becomes the body without a copy.
TEST_F(SoapTextEnvelope, TextOnlyMessageIsSent) {
  mxml_node_t *root = gen_xml_header();
  std::string text;
  soap_text_open(text, testsupport::test_session().version, "7", "GetParameterValuesResponse");
  text += std::string(300000, 'v');
  soap_text_close(text, "GetParameterValuesResponse");
  const std::string sent = text;
  ASSERT_TRUE(soap_attach_text(root, std::move(text)));
  std::string copied;
  ASSERT_GT(soap_serialize_string(root, copied), 0);
  std::string body;
  ASSERT_EQ(http_body_from_tree(root, body, testsupport::test_session().version, nullptr), 0);
  EXPECT_EQ(body, copied) << "the envelope taken, not copied, gives the same bytes";
  EXPECT_EQ(body, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + sent + "\n");
}

}  // namespace
