/*
 * Exercises the XML helpers layered over Mini-XML: lookup by partial name, event streaming, text
 * and attribute access, serialising into caller buffers, and navigation between elements. Most
 * tests parse a literal into an XmlDoc, locate a node with xml_find_element and check what the
 * other helpers report for it. The streaming test instead gathers parser events in a StreamLog, so
 * it can compare the whole sequence as one string.
 */
#include "core/xml_layer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A name matches when it contains the search text, so ":Body" fits both x:Body and soap:Body, and
// "obj" fits objx.
TEST(XmlLayer, FindElementMatchesByContainmentDepthFirst) {
  XmlDoc doc(xml_load_string(
      "<!--Param.xml marker--><a><x:Header><x:Body id=\"in-header\"/></x:Header>"
      "<soap:Body id=\"second\"/><objx/></a>"));
  ASSERT_TRUE(doc);
  // The body nested in the header comes first depth-first.
  mxml_node_t *body = xml_find_element(doc.get(), ":Body");
  ASSERT_NE(body, nullptr);
  EXPECT_STREQ(xml_get_attr(body, "id"), "in-header");
  // Elements after a leading comment are part of the same tree.
  mxml_node_t *obj = xml_find_element(doc.get(), "obj");
  ASSERT_NE(obj, nullptr);
  EXPECT_STREQ(mxmlGetElement(obj), "objx");
  EXPECT_EQ(xml_find_element(doc.get(), "Absent"), nullptr);
}

// Records the events of a streamed text, and how many elements the parser
// still holds below the document when each element closes.
struct StreamLog {
  std::string events;
  // Static so that it can serve as a plain callback; the log to append to arrives through data.
  static void on_event(mxml_node_t *node, mxml_sax_event_t event, void *data) {
    auto *log = static_cast<StreamLog *>(data);
    const char *name = mxmlGetElement(node);
    if (event == MXML_SAX_ELEMENT_OPEN) {
      const char *id = xml_get_attr(node, "id");
      log->events += std::string("<") + name + (id ? std::string("#") + id : "") + " ";
    } else if (event == MXML_SAX_ELEMENT_CLOSE) {
      int kept = 0;
      // Counts the children still attached at close time; 0 shows that elements which closed
      // earlier were already dropped from the tree.
      for (mxml_node_t *c = mxmlGetFirstChild(node); c; c = mxmlGetNextSibling(c)) ++kept;
      log->events += std::string("/") + name + ":" + std::to_string(kept) + " ";
    } else if (event == MXML_SAX_COMMENT) {
      log->events += "comment ";
    }
  }
};

TEST(XmlLayer, StreamSeesEveryElementAndKeepsNone) {
  StreamLog log;
  ASSERT_TRUE(xml_stream_string("<!--m--><a id=\"1\"><b id=\"2\"/><b/><c><d/></c></a>", StreamLog::on_event, &log));
  // Attributes are there when an element opens; children are gone when it closes.
  EXPECT_EQ(log.events, "comment <a#1 <b#2 /b:0 <b /b:0 <c <d /d:0 /c:0 /a:0 ");
  // With no callback the text is still parsed, so the result tells whether it is well formed.
  EXPECT_TRUE(xml_stream_string("<a><b/></a>", nullptr, nullptr));
  // In order: a mismatched end tag, an element never closed, an end tag without a start, and an
  // attribute value without its closing quote.
  for (const char *bad : {"<a><b></a>", "<a>", "</a>", "<a x=\"1></a>"}) {
    StreamLog failed;
    EXPECT_FALSE(xml_stream_string(bad, StreamLog::on_event, &failed)) << bad;
    EXPECT_FALSE(xml_stream_string(bad, nullptr, nullptr)) << bad;
    EXPECT_EQ(XmlDoc(xml_load_string(bad)), nullptr) << bad;
  }
}

TEST(XmlLayer, FindElementNeverReturnsTheStartNode) {
  XmlDoc doc(xml_load_string("<ParameterValueStruct><Name>a</Name><Value>v</Value></ParameterValueStruct>"));
  ASSERT_TRUE(doc);
  mxml_node_t *pvs = xml_find_element(doc.get(), "ParameterValueStruct");
  ASSERT_NE(pvs, nullptr);
  // "ParameterValueStruct" itself contains "Value", so a search that included its starting node
  // would return pvs here.
  mxml_node_t *value = xml_find_element(pvs, "Value");
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(mxmlGetElement(value), "Value");
  EXPECT_STREQ(xml_get_text(value), "v");
}

TEST(XmlLayer, AttributeLookupTakesFirstContainingNameInWrittenOrder) {
  XmlDoc doc(xml_load_string("<param name=\"p\" noti_rw=\"0\" rw=\"2\" xsi:type=\"xsd:int\"/>"));
  ASSERT_TRUE(doc);
  mxml_node_t *p = xml_find_element(doc.get(), "param");
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(xml_get_attr(p, "rw"), "0");  // noti_rw written first wins
  EXPECT_STREQ(xml_get_attr(p, ":type"), "xsd:int");
  EXPECT_EQ(xml_get_attr(p, "max"), nullptr);
  EXPECT_EQ(xml_get_attr(nullptr, "rw"), nullptr);
}

TEST(XmlLayer, ValuesStayOneOpaqueString) {
  XmlDoc doc(xml_load_string("<Value>  two words &amp; more </Value>"));
  ASSERT_TRUE(doc);
  mxml_node_t *v = xml_find_element(doc.get(), "Value");
  ASSERT_NE(v, nullptr);
  // Outer and inner spaces survive and the entity is decoded.
  EXPECT_STREQ(xml_get_text(v), "  two words & more ");
  ASSERT_NE(mxmlGetFirstChild(v), nullptr);
  // A single child proves the text was not split into one node per word.
  EXPECT_EQ(mxmlGetNextSibling(mxmlGetFirstChild(v)), nullptr);
}

TEST(XmlLayer, MalformedTextGivesNull) {
  EXPECT_EQ(xml_load_string("<a><b></a>"), nullptr);
  EXPECT_EQ(xml_load_string(nullptr), nullptr);
}

TEST(XmlLayer, SaveReportsTooSmallAndOtherFailures) {
  XmlDoc doc(xml_load_string("<Envelope><Body a=\"1\">text</Body></Envelope>"));
  ASSERT_TRUE(doc);
  mxml_node_t *env = xml_find_element(doc.get(), "Envelope");
  ASSERT_NE(env, nullptr);
  char buf[256];
  // The returned length leaves out the NUL: 44 for this text, so 45 bytes are needed.
  const int n = xml_save_to_buffer(env, buf, sizeof buf);
  const std::string expected = "<Envelope><Body a=\"1\">text</Body></Envelope>";
  ASSERT_EQ(n, static_cast<int>(expected.size()));
  EXPECT_EQ(std::string(buf), expected);
  // Exactly one byte short for the terminating NUL is still too small.
  char small[64];
  EXPECT_EQ(xml_save_to_buffer(env, small, n), -2);
  // The truncated output is still terminated: a 44-byte buffer holds 43 characters and the NUL.
  EXPECT_EQ(std::strlen(small), static_cast<size_t>(n - 1));
  EXPECT_EQ(xml_save_to_buffer(env, small, n + 1), n);
  // A missing node, a missing buffer or a zero size gives -1, kept distinct from the -2 for lack
  // of room.
  EXPECT_EQ(xml_save_to_buffer(nullptr, buf, sizeof buf), -1);
  EXPECT_EQ(xml_save_to_buffer(env, nullptr, 10), -1);
  EXPECT_EQ(xml_save_to_buffer(env, buf, 0), -1);
}

TEST(XmlLayer, LongDocumentsAreNotWrapped) {
  XmlDoc doc(mxmlNewElement(MXML_NO_PARENT, "soap:Envelope"));
  // Eight attributes of over 60 characters each go far past Mini-XML's default wrap margin, so
  // default saving would insert line breaks.
  for (int i = 0; i < 8; ++i) {
    std::string name = "xmlns:attribute_number_" + std::to_string(i);
    mxmlElementSetAttr(doc.get(), name.c_str(), "http://example.invalid/some/long/value");
  }
  char buf[2048];
  ASSERT_GT(xml_save_to_buffer(doc.get(), buf, sizeof buf), 0);
  EXPECT_EQ(std::strchr(buf, '\n'), nullptr);
}

TEST(XmlLayer, ElementNavigationSkipsData) {
  // The line breaks, indentation and "text" become data nodes around b and c, which both helpers
  // must step over.
  XmlDoc doc(xml_load_string("<a>\n  <b/>\n  text <c/></a>"));
  ASSERT_TRUE(doc);
  mxml_node_t *a = xml_find_element(doc.get(), "a");
  mxml_node_t *b = xml_first_child_element(a);
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(mxmlGetElement(b), "b");
  mxml_node_t *c = xml_next_sibling_element(b);
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(mxmlGetElement(c), "c");
  EXPECT_EQ(xml_next_sibling_element(c), nullptr);
}

}  // namespace
