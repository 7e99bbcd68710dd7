#include <cstring>
#include <string>

#include "core/byte_order.h"
#include "model_test_util.h"

using namespace modeltest;
using testsupport::write_file;

namespace {

class Loader : public ModelTest {};

// Owns a dlopen handle of the real device library for one test.
struct RealDevLib {
  // Null when the library cannot be opened. The tests assert on it right after construction, while
  // dlerror() still describes this dlopen.
  void *lib = dlopen(LIBDEV_PATH, RTLD_NOW);
  // Member initialisers run before the constructor body, so this keeps the handle that was current
  // before the body puts lib in its place.
  void *saved = handle;
  RealDevLib() { handle = lib; }
  ~RealDevLib() {
    // The old handle goes back before dlclose, so the global does not point at a library that is
    // already unloaded.
    handle = saved;
    dev_lib_forget();  // the next library may come at the same handle
    // A failed dlopen leaves null here, and dlclose needs a handle that dlopen returned.
    if (lib) dlclose(lib);
  }
};

TEST_F(Loader, CompactExampleProfilesLoad) {
  testsupport::ScopedEnv conf("CPE_CONF_DIR", dir_.path());
  RealDevLib dev;
  ASSERT_NE(dev.lib, nullptr) << dlerror();
  set_paths(std::string(CPE_SOURCE_DIR) + "/examples/param.xml", std::string(CPE_SOURCE_DIR) + "/examples/param_tr181.xml");
  ASSERT_EQ(init_object_tree(), 0);
  for (const char *p : {"InternetGatewayDevice.DeviceInfo.SpecVersion", "InternetGatewayDevice.DeviceInfo.Customerid",
                        "InternetGatewayDevice.DeviceInfo.ProvisioningCode",
                        "InternetGatewayDevice.ManagementServer.ConnectionRequestURL",
                        "InternetGatewayDevice.ManagementServer.ParameterKey",
                        "Device.ManagementServer.PeriodicInformInterval", "Device.DeviceInfo.SoftwareVersion"}) {
    EXPECT_NE(param_search(p), nullptr) << p;
  }
  EXPECT_STREQ(lib_section.first_install_func, "install");
  EXPECT_STREQ(lib_section.wan_dev_func, "wandev");
  EXPECT_STREQ(lib_section.dev_lib_path, "/lib/libdev.so");
}

TEST_F(Loader, FullStandardModelsLoad) {
  testsupport::ScopedEnv conf("CPE_CONF_DIR", dir_.path());
  RealDevLib dev;
  ASSERT_NE(dev.lib, nullptr) << dlerror();
  set_paths(std::string(CPE_SOURCE_DIR) + "/examples/full/param.xml", std::string(CPE_SOURCE_DIR) + "/examples/full/param_tr181.xml");
  ASSERT_EQ(init_object_tree(), 0);
  TR_param *p = param_at("InternetGatewayDevice.DeviceInfo.Customerid");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->rw, 2);
  TR_object *ipif = obj_at("Device.IP.Interface.");
  ASSERT_NE(ipif, nullptr);
  EXPECT_EQ(ipif->rw, 2);
  EXPECT_GT(ipif->max, 0);
  EXPECT_STREQ(ipif->next_layer->name, "0");
  TR_object *tmpl = ipif->next_layer;
  bool has_addr_table = false;
  for (TR_object *c = tmpl->next_layer; c; c = c->next) has_addr_table |= std::strcmp(c->name, "IPv4Address") == 0;
  EXPECT_TRUE(has_addr_table);
  // Names over 27 characters are kept whole in the TR-181 tree.
  EXPECT_NE(obj_at("Device.ManagementServer.AutonomousTransferCompletePolicy."), nullptr);
}

TEST_F(Loader, ParameterDefaultsOrderAndLibOverride) {
  write_models(model_file("InternetGatewayDevice",
                          "<obj name=\"DeviceInfo\" rw=\"0\">" + param("p1") + param("p2", "noti=\"2\"") +
                              param("p3", "noti_rw=\"0\"") +
                              "<param name=\"p4\" type=\"u\" noti_rw=\"0\" rw=\"2\" dev_func=\"f_p4\"/></obj>",
                          "<Lib><lib name=\"a\"/><manu name=\"from098\"/><oui name=\"oui098\"/></Lib>"),
               model_file("Device", param("X"), "<Lib><lib name=\"b\"/><manu name=\"from181\"/></Lib>"));
  ASSERT_EQ(init_object_tree(), 0);
  TR_object *di = obj_at("InternetGatewayDevice.DeviceInfo.");
  ASSERT_NE(di, nullptr);
  EXPECT_EQ(param_names(di), "p1 p4 p3 p2 ");
  TR_param *p1 = param_at("InternetGatewayDevice.DeviceInfo.p1");
  ASSERT_NE(p1, nullptr);
  EXPECT_EQ(p1->noti, 0);
  EXPECT_EQ(p1->noti_rw, 1);
  EXPECT_EQ(p1->type, 's');
  EXPECT_STREQ(p1->access_list, "Subscriber");
  EXPECT_STREQ(p1->dev_func, "f_p1");
  EXPECT_EQ(p1->parent, di);
  EXPECT_EQ(param_at("InternetGatewayDevice.DeviceInfo.p2")->noti, 2);
  EXPECT_EQ(param_at("InternetGatewayDevice.DeviceInfo.p3")->noti_rw, 0);
  // noti_rw written before rw answers the "rw" lookup.
  EXPECT_EQ(param_at("InternetGatewayDevice.DeviceInfo.p4")->rw, 0);
  EXPECT_STREQ(lib_section.manu_dev_func, "from181");
  EXPECT_STREQ(lib_section.oui_dev_func, "oui098");
}

TEST_F(Loader, TextOutsideMarkerAndBetweenTagsIsIgnored) {
  std::string f = model_file("InternetGatewayDevice", "some text " + param("A") + "\n more <!--note--> " + param("B"));
  // The decoy object is well formed, but it stands before the model's marker; the tail after the
  // end tag is not even valid XML. A load that returns 0 shows that neither part reaches the
  // parser.
  write_models("<obj name=\"Decoy\" rw=\"0\"/>garbage < > \n" + f + "trailing <obj junk");
  ASSERT_EQ(init_object_tree(), 0);
  EXPECT_NE(param_search("InternetGatewayDevice.A"), nullptr);
  // The comment ends the reading of the root's children.
  EXPECT_EQ(param_search("InternetGatewayDevice.B"), nullptr);
}

// Once a child object has been read, the next element is taken as an object too, whatever its tag.
// In a model file the parameters of an object must therefore stand before its child objects.
TEST_F(Loader, ElementAfterChildObjectIsAnObject) {
  write_models(model_file("InternetGatewayDevice",
                          "<obj name=\"A\" rw=\"0\"/><param name=\"Late\" rw=\"1\" type=\"s\" dev_func=\"f\"/>"));
  ASSERT_EQ(init_object_tree(), 0);
  // The trailing dot asks for an object: the element written as param is found this way and not as
  // a parameter.
  TR_object *late = obj_at("InternetGatewayDevice.Late.");
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(late->rw, 1);
  EXPECT_EQ(param_search("InternetGatewayDevice.Late"), nullptr);
}

// One pair of model texts and the expected outcome. An empty tr181 does not by itself fail the
// load, as the first row shows, while the last row fails with both texts empty.
struct LoadCase {
  const char *what;
  std::string tr098;
  std::string tr181;
  bool loads;
};

// GoogleTest finds this by argument-dependent lookup and prints the case by its label; without it
// a failure would show the raw bytes of the struct.
void PrintTo(const LoadCase &c, std::ostream *os) { *os << c.what; }

// ModelTest already brings the GoogleTest base class, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class LoaderLimits : public ModelTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoaderLimits, LoadsOrFails) {
  write_models(GetParam().tr098, GetParam().tr181);
  // A refused file must give exactly -1, so any other non-zero result fails the case as well.
  EXPECT_EQ(init_object_tree(), GetParam().loads ? 0 : -1) << GetParam().what;
}

std::string obj(const std::string &name) { return "<obj name=\"" + name + "\" rw=\"0\"/>"; }
std::string igd(const std::string &body) { return model_file("InternetGatewayDevice", body); }
std::string dev(const std::string &body) { return model_file("Device", body); }
// The cases with this helper check the load alone. A name of 255 characters loads, but behind
// "InternetGatewayDevice." it makes a path of 22 + 255 = 277 characters, more than param_search
// accepts.
std::string named_param(size_t len) {
  return "<param name=\"" + std::string(len, 'p') + "\" type=\"s\" rw=\"0\" dev_func=\"f\"/>";
}
// The lib entry is a valid one, so the length of the manu name is the one thing that can make the
// load fail.
std::string lib_named(size_t len) { return "<Lib><lib name=\"l\"/><manu name=\"" + std::string(len, 'm') + "\"/></Lib>"; }

INSTANTIATE_TEST_SUITE_P(
    Files, LoaderLimits,
    ::testing::Values(
        LoadCase{"object name 47", igd(obj(std::string(47, 'A'))), "", true},
        LoadCase{"object name 48", igd(obj(std::string(48, 'A'))), "", false},
        LoadCase{"tr181 object name 47", igd(""), dev(obj(std::string(47, 'A'))), true},
        LoadCase{"tr181 object name 48", igd(""), dev(obj(std::string(48, 'A'))), false},
        LoadCase{"param name 255", igd(named_param(255)), "", true},
        LoadCase{"param name 256", igd(named_param(256)), "", false},
        LoadCase{"dev_func 149",
                 igd("<param name=\"a\" type=\"s\" rw=\"0\" dev_func=\"" + std::string(149, 'f') + "\"/>"), "", true},
        LoadCase{"dev_func 150",
                 igd("<param name=\"a\" type=\"s\" rw=\"0\" dev_func=\"" + std::string(150, 'f') + "\"/>"), "", false},
        LoadCase{"obj_dev_func 30",
                 igd("<obj name=\"T\" rw=\"1\" obj_dev_func=\"" + std::string(30, 'f') + "\"/>"), "", false},
        LoadCase{"obj_instance_func 30",
                 igd("<obj name=\"T\" rw=\"1\" obj_instance_func=\"" + std::string(30, 'f') + "\"/>"), "", false},
        LoadCase{"lib name 49", model_file("InternetGatewayDevice", "", lib_named(49)), "", true},
        LoadCase{"lib name 50", model_file("InternetGatewayDevice", "", lib_named(50)), "", false},
        // No path can carry a blank or a control character, in either file.
        LoadCase{"param name ending in a blank", igd(param("Queueing ")), "", false},
        LoadCase{"param name with a tab", igd(param("a\tb")), "", false},
        LoadCase{"param name with a DEL", igd(param("ab\x7f")), "", false},
        LoadCase{"object name ending in a blank", igd(obj("UPnPQoSDevice ")), "", false},
        LoadCase{"tr181 param name starting with a blank", igd(""), dev(param(" X")), false},
        LoadCase{"tr181 object name with a newline", igd(""), dev(obj("A\nB")), false},
        LoadCase{"param without rw", igd("<param name=\"a\" type=\"s\" dev_func=\"f\"/>"), "", false},
        LoadCase{"param without type", igd("<param name=\"a\" rw=\"0\" dev_func=\"f\"/>"), "", false},
        LoadCase{"param without dev_func", igd("<param name=\"a\" type=\"s\" rw=\"0\"/>"), "", false},
        LoadCase{"param without name", igd("<param type=\"s\" rw=\"0\" dev_func=\"f\"/>"), "", false},
        LoadCase{"object without rw", igd("<obj name=\"A\"/>"), "", false},
        LoadCase{"object without name", igd("<obj rw=\"0\"/>"), "", false},
        LoadCase{"fault deep in second file", igd(""), dev("<obj name=\"A\" rw=\"0\">" + obj("B") + "<obj/></obj>"),
                 false},
        LoadCase{"unknown lib key", model_file("InternetGatewayDevice", "", "<Lib><bogus name=\"x\"/></Lib>"), "",
                 false},
        LoadCase{"lib key without name", model_file("InternetGatewayDevice", "", "<Lib><lib name=\"l\"/><manu/></Lib>"), "", false},
        LoadCase{"no lib section", model_file("InternetGatewayDevice", "", "<Other/>"), "", false},
        LoadCase{"no marker", "<TR069><Lib><lib name=\"x\"/></Lib><obj name=\"I\" rw=\"0\"/></TR069>", "", false},
        LoadCase{"no end tag", "<!--Param.xml--><TR069><Lib><lib name=\"x\"/></Lib><obj name=\"I\" rw=\"0\"/>", "",
                 false},
        LoadCase{"unparsable", "<!--Param.xml--><TR069><Lib><lib name=\"x\"></Lib></TR069>", "", false},
        LoadCase{"no obj element", "<!--Param.xml--><TR069><Lib><lib name=\"x\"/></Lib></TR069>", "", false},
        LoadCase{"empty file", "", "", false}));

// The refusal names the file's line of the element, whatever came before it
// on other lines (a comment holding '<', elements over several lines).
TEST_F(Loader, ABlankOrControlInANameIsRefusedNamingItsLine) {
  const std::string body =
      "<param name=\"A\" type=\"s\" rw=\"0\" dev_func=\"f\"><!-- was <A2 once --></param>\n"  // line 5
      "<param name=\"B\"\n type=\"s\" rw=\"0\"\n dev_func=\"f\"/>\n"                          // lines 6-8
      "<obj name=\"Up\tnP\" rw=\"0\">\n"                                                     // line 9
      "  " + param("Queueing ") + "\n"                                                           // line 10
      "</obj>";
  write_models(igd(body));
  copy_field(log_file_path, dir_.file("cpe.log").c_str());
  log_out_mode = 0;
  ASSERT_EQ(init_logger(), 0);
  def_level = 1;
  testing::internal::CaptureStderr();
  const int rc = init_object_tree();
  const std::string err = testing::internal::GetCapturedStderr();
  def_level = 0;
  EXPECT_EQ(rc, -1);
  EXPECT_NE(err.find("Object name \"Up\\x09nP\" on line 9 holds a blank or a control character!\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Parameter name \"Queueing \" on line 10 holds a blank or a control character!\n"),
            std::string::npos)
      << err;
  // Followed by the load's own faults.
  EXPECT_NE(err.find("Populate TRF parameter fault!\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Populate TRF object fault!\n"), std::string::npos) << err;
  EXPECT_NE(err.find("build object structure failed j=0"), std::string::npos) << err;
}

TEST_F(Loader, MissingFileFails) {
  write_models(igd(""));
  // Set after write_models so that this choice of paths stands. The first file is sound, which
  // leaves the absent second one as the cause of the failure.
  set_paths(dir_.file("param.xml"), dir_.file("absent.xml"));
  EXPECT_EQ(init_object_tree(), -1);
}

// A table at each of five nesting levels, listed from the fake library.
std::string nested_tables() {
  // Each table holds one template "0" with Leaf and then the inner table. Leaf has to come first,
  // because an element behind a child object would be read as an object.
  auto table = [](const std::string &name, const std::string &fn, const std::string &inner) {
    return "<obj name=\"" + name + "\" rw=\"2\" max=\"4\" obj_instance_func=\"" + fn + "\"><obj name=\"0\" rw=\"1\">" +
           param("Leaf") + inner + "</obj></obj>";
  };
  return table("A", "list_a", table("B", "list_b", table("C", "list_c", table("D", "list_d", table("E", "list_e", "")))));
}

TEST_F(Loader, InstanceListingOrderAndLocate) {
  write_models(igd(nested_tables()));
  // The 0 in the middle makes no instance, since that number belongs to the template, and it does
  // not end the listing either: 1 is still created after it.
  list_answer("list_a", {3, 0, 1});
  list_answer("list_b", {2});
  list_answer("list_c", {5});
  list_answer("list_d", {7});
  list_answer("list_e", {9});
  ASSERT_EQ(init_object_tree(), 0);
  TR_object *a = obj_at("InternetGatewayDevice.A.");
  ASSERT_NE(a, nullptr);
  // The template, then the instances in the order listed, not sorted by number.
  EXPECT_EQ(child_names(a), "0 3 1 ");
  TR_object *d = obj_at("InternetGatewayDevice.A.1.B.2.C.5.D.7.");
  ASSERT_NE(d, nullptr);
  // locate holds the instance numbers on the way down, outermost first: A.1, B.2, C.5, D.7 gives
  // {1, 2, 5, 7}.
  EXPECT_EQ(std::vector<int>(d->locate, d->locate + 4), (std::vector<int>{1, 2, 5, 7}));
  // A fifth level of instances is not recorded.
  TR_object *e = obj_at("InternetGatewayDevice.A.1.B.2.C.5.D.7.E.9.");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::vector<int>(e->locate, e->locate + 4), (std::vector<int>{1, 2, 5, 7}));
  // Each nested table is listed once per enclosing instance with its own locate;
  // tables inside templates are never listed.
  const std::string calls = list_calls();
  // Each recorded call is the function name and the locate it was given. Under instance 3 of A no
  // deeper number is known yet, so the other three places are 0.
  EXPECT_NE(calls.find("list_b:3,0,0,0;"), std::string::npos) << calls;
  EXPECT_NE(calls.find("list_b:1,0,0,0;"), std::string::npos) << calls;
  EXPECT_NE(calls.find("list_e:1,2,5,7;"), std::string::npos) << calls;
  // A listing made from inside the template of A would start with 0, as the template adds no
  // instance number.
  EXPECT_EQ(calls.find("list_b:0,"), std::string::npos) << calls;
}

// Texts of the nodes are pooled: instances share them, and an attribute
// change of one node must never show through another node that shares text.
TEST_F(Loader, PooledTextsAreSharedButNeverWrittenThrough) {
  // As long as a path of 255 characters allows here.
  const std::string long_name(200, 'n');
  // One character less than the size leaves room for the terminating zero.
  const std::string long_func(kDevFuncSize - 1, 'f');
  write_models(igd("<obj name=\"T\" rw=\"2\" max=\"4\" obj_instance_func=\"list_a\"><obj name=\"0\" rw=\"1\">" +
                   param("Leaf") + "<param name=\"" + long_name + "\" type=\"s\" rw=\"2\" dev_func=\"" + long_func +
                   "\"/></obj></obj>"));
  list_answer("list_a", {1, 2});
  ASSERT_EQ(init_object_tree(), 0);
  TR_param *a = param_at("InternetGatewayDevice.T.1.Leaf");
  TR_param *b = param_at("InternetGatewayDevice.T.2.Leaf");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  // EXPECT_EQ on two char pointers compares addresses, not text, and that is the point here: both
  // instances must use one stored copy.
  EXPECT_EQ(a->name, b->name);
  EXPECT_EQ(a->dev_func, b->dev_func);
  // Interning the same text again gives the address the nodes already hold, so a text is stored
  // once.
  EXPECT_EQ(a->name, intern_name("Leaf"));
  EXPECT_NE(intern_name("Leaf"), intern_name("Leaf2"));
  // Long texts are stored whole.
  TR_param *l = param_at(("InternetGatewayDevice.T.2." + long_name).c_str());
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(std::string(l->name), long_name);
  EXPECT_EQ(std::string(l->dev_func), long_func);

  ASSERT_EQ(init_attr(), 0);
  // Value initialisation zeroes the other fields, so the flag asks for a change of the access list
  // and the list that comes with it is empty.
  TR_set_para_attr_struct acl{};
  acl.AccessListChange = 1;
  ASSERT_EQ(handle_conf("InternetGatewayDevice.T.1.Leaf", a, &acl), 0);
  // The change has to give node a another text instead of editing the shared one; an edit in place
  // would empty the list of b as well.
  EXPECT_STREQ(a->access_list, "");
  EXPECT_STREQ(b->access_list, "Subscriber");
  // A new instance copies the template's texts, not the changed ones.
  ASSERT_EQ(add_object_tree(3, obj_at("InternetGatewayDevice.T.")), 0);
  TR_param *c = param_at("InternetGatewayDevice.T.3.Leaf");
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->access_list, "Subscriber");
  EXPECT_EQ(c->name, a->name);
}

TEST_F(Loader, SurplusInstancesLeaveTheTableFull) {
  // The device lists more instances than `max` allows: the listing gets an
  // array of max + 1 and its length, the first `max` instances are created
  // and the load goes on.
  for (const auto &c : std::vector<std::pair<int, std::string>>{{1, "0 3 "}, {2, "0 3 5 "}, {3, "0 3 5 7 "}}) {
    SCOPED_TRACE(c.first);
    write_models(igd("<obj name=\"LANDevice\" rw=\"2\" max=\"" + std::to_string(c.first) +
                     "\" obj_instance_func=\"list_a\"><obj name=\"0\" rw=\"1\">" + param("Leaf") + "</obj></obj>"));
    // The same three numbers are listed in each round: max 1 keeps 3, max 2 keeps 3 and 5, and max
    // 3 is an exact fit. The template "0" does not count towards max.
    list_answer("list_a", {3, 5, 7});
    reset_object_trees();
    ASSERT_EQ(init_object_tree(), 0);
    TR_object *t = obj_at("InternetGatewayDevice.LANDevice.");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(child_names(t), c.second);
  }
}

TEST_F(Loader, InstanceListingFaultsFailTheLoad) {
  // The %s is a plain marker that replace() swaps for the function name; no printf formatting is
  // involved.
  const std::string one_table =
      "<obj name=\"T\" rw=\"2\" max=\"4\" obj_instance_func=\"%s\"><obj name=\"0\" rw=\"1\"/></obj>";
  for (const char *fn : {"list_fail", "no_such_function"}) {
    // A fresh copy for each round, because the replacement uses up the marker.
    std::string body = one_table;
    body.replace(body.find("%s"), 2, fn);
    write_models(igd(body));
    reset_object_trees();
    EXPECT_EQ(init_object_tree(), -1) << fn;
  }
  write_models(igd("<obj name=\"T\" rw=\"2\" max=\"4\" obj_instance_func=\"list_a\"><obj name=\"0\" rw=\"1\"/></obj>"));
  // The table has room for four, so the repeated number alone makes this fail. Surplus instances
  // are tolerated, duplicates are not.
  list_answer("list_a", {4, 4});
  reset_object_trees();
  EXPECT_EQ(init_object_tree(), -1);
  // A table without its template cannot take instances.
  write_models(igd("<obj name=\"T\" rw=\"2\" max=\"4\" obj_instance_func=\"list_a\"><obj name=\"X\" rw=\"1\"/></obj>"));
  // One valid number is listed, so the failure comes from the child being named "X" instead of
  // "0".
  list_answer("list_a", {1});
  reset_object_trees();
  EXPECT_EQ(init_object_tree(), -1);
}

TEST_F(Loader, StoredAttributesAppliedToBothTrees) {
  write_models(igd(param("A")), dev(param("B")));
  TR_param_attr recs[2]{};
  copy_field(recs[0].name, "Device.B");
  recs[0].notification = 2;
  copy_field(recs[0].access_list, "");
  copy_field(recs[1].name, "InternetGatewayDevice.A");
  recs[1].notification = 1;
  copy_field(recs[1].access_list, "Subscriber");
  std::string file = attr_file_bytes(2, recs);
  ASSERT_TRUE(write_file(agent_paths.attri_conf_path, file));
  ASSERT_EQ(init_object_tree(), 0);
  EXPECT_EQ(param_at("Device.B")->noti, 2);
  EXPECT_STREQ(param_at("Device.B")->access_list, "");
  EXPECT_EQ(param_at("InternetGatewayDevice.A")->noti, 1);

  // A record naming a path that no tree has is dropped, the others applied,
  // and the file is rewritten with the records that remain.
  copy_field(recs[0].name, "Device.Missing");
  file = attr_file_bytes(2, recs);
  file.append(100, 'x');  // an uncounted tail goes with the rewrite
  ASSERT_TRUE(write_file(agent_paths.attri_conf_path, file));
  reset_object_trees();
  ASSERT_EQ(init_object_tree(), 0);
  EXPECT_EQ(param_at("InternetGatewayDevice.A")->noti, 1);
  EXPECT_EQ(param_at("Device.B")->noti, 0);
  const std::string expected = attr_file_bytes(1, &recs[1]);
  EXPECT_EQ(testsupport::read_file(agent_paths.attri_conf_path), expected);
  EXPECT_FALSE(testsupport::file_exists(std::string(agent_paths.attri_conf_path) + kAttrDamagedSuffix));
}

TEST_F(Loader, DamagedAttributeFileIsKeptAsideAndTheLoadGoesOn) {
  write_models(igd(param("A")));
  TR_param_attr rec{};
  copy_field(rec.name, "InternetGatewayDevice.A");
  rec.notification = 2;
  auto bytes_of = [](const TR_param_attr &r) { return attr_file_bytes(1, &r).substr(4); };
  const std::string one = bytes_of(rec);
  auto with_count = [](int32_t n, const std::string &records) {
    std::string f(4, '\0');
    store_le32s(f.data(), n);
    return f + records;
  };
  TR_param_attr unterminated = rec;
  std::memset(unterminated.name, 'n', sizeof unterminated.name);
  TR_param_attr bad_noti = rec;
  bad_noti.notification = 7;
  TR_param_attr no_name = rec;
  no_name.name[0] = '\0';
  std::string garbage;
  for (int i = 0; i < 3000; ++i) garbage += static_cast<char>((i * 7919 + 13) % 251);
  const struct {
    const char *what;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"short count", std::string(3, '\0')},
      {"count -1", with_count(-1, one)},
      {"count above the records", with_count(2, one)},
      {"torn record", with_count(1, one.substr(0, 200))},
      {"name without its end", with_count(1, bytes_of(unterminated))},
      {"notification out of range", with_count(1, bytes_of(bad_noti))},
      {"record without a name", with_count(1, bytes_of(no_name))},
      {"garbage", garbage},
  };
  const std::string aside = std::string(agent_paths.attri_conf_path) + kAttrDamagedSuffix;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(write_file(agent_paths.attri_conf_path, c.content));
    reset_object_trees();
    ASSERT_EQ(init_object_tree(), 0);
    EXPECT_EQ(param_at("InternetGatewayDevice.A")->noti, 0);
    EXPECT_EQ(testsupport::read_file(agent_paths.attri_conf_path), std::string(4, '\0'));
    EXPECT_EQ(testsupport::read_file(aside), c.content);
  }
  // A sound file is applied and left where it is.
  ASSERT_TRUE(write_file(agent_paths.attri_conf_path, with_count(1, one)));
  std::remove(aside.c_str());
  reset_object_trees();
  ASSERT_EQ(init_object_tree(), 0);
  EXPECT_EQ(param_at("InternetGatewayDevice.A")->noti, 2);
  EXPECT_FALSE(testsupport::file_exists(aside));
}

TEST_F(Loader, MissingAttributeFileIsCreated) {
  write_models(igd(param("A")));
  ASSERT_EQ(init_object_tree(), 0);
  EXPECT_EQ(testsupport::read_file(agent_paths.attri_conf_path), std::string(4, '\0'));
}

}  // namespace
