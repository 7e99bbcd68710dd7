#include <string>

#include "model_test_util.h"

using namespace modeltest;

namespace {

class Search : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    // WANDevice is a table whose template holds three parameters, a plain object and a nested
    // table. Parameters come before child objects, since the loader reads what follows a child
    // object as an object.
    const std::string wan =
        "<obj name=\"WANDevice\" rw=\"2\" max=\"8\" obj_instance_func=\"list_a\"><obj name=\"0\" rw=\"1\">" +
        param("Name") + param("Alias") + param("Status") +
        "<obj name=\"Stats\" rw=\"0\">" + param("Bytes") + "</obj>"
        "<obj name=\"WANConnectionDevice\" rw=\"1\" max=\"4\"><obj name=\"0\" rw=\"1\">" + param("Leaf") +
        "</obj></obj></obj></obj>";
    write_models(model_file("InternetGatewayDevice",
                            param("DeviceSummary") + "<obj name=\"DeviceInfo\" rw=\"0\">" + param("Manufacturer") +
                                "</obj>" + wan),
                 model_file("Device", param("RootDataModelVersion") +
                                          "<obj name=\"Services\" rw=\"0\"><obj name=\"X\" rw=\"1\" max=\"4\">"
                                          "<obj name=\"0\" rw=\"1\">" + param("Y") + "</obj></obj></obj>"));
    // Has to be set before the load, which calls list_a while it builds the tree.
    list_answer("list_a", {1, 3});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can rely on
    // loaded trees.
    ASSERT_EQ(init_object_tree(), 0);
  }
};

struct SearchCase {
  const char *path;
  const char *found_name;  // null: not found
};

TEST_F(Search, PathEdgeCases) {
  // Rows that should be found give the last name of the path; the others differ from a valid path
  // in one detail, such as a doubled dot, a wrong case or a missing trailing dot.
  const SearchCase cases[] = {
      {"InternetGatewayDevice.DeviceSummary", "DeviceSummary"},
      {"InternetGatewayDevice.DeviceInfo.Manufacturer", "Manufacturer"},
      {"InternetGatewayDevice.DeviceInfo.", "DeviceInfo"},
      {"InternetGatewayDevice.WANDevice.3.Stats.Bytes", "Bytes"},
      {"InternetGatewayDevice.WANDevice.1.WANConnectionDevice.", "WANConnectionDevice"},
      {"Device.RootDataModelVersion", "RootDataModelVersion"},
      {"InternetGatewayDevice", nullptr},
      {"Foo.Bar", nullptr},
      {"", nullptr},
      {"InternetGatewayDevice..DeviceInfo.", nullptr},
      {".InternetGatewayDevice.X", nullptr},
      {"InternetGatewayDevice.DeviceInfo", nullptr},  // object named as a parameter
      {"InternetGatewayDevice.DeviceInfo.Foo", nullptr},
      {"InternetGatewayDevice.DeviceSummary.", nullptr},  // parameter named as an object
      {"InternetGatewayDevice.WANDevice.0.", nullptr},   // template is unreachable
      {"InternetGatewayDevice.WANDevice.0.Name", nullptr},
      {"InternetGatewayDevice.WANDevice.2.", nullptr},
      {"InternetGatewayDevice.WANDevice.01.", nullptr},  // names compare exactly
      {"InternetGatewayDevice.deviceinfo.Manufacturer", nullptr},
      {"InternetGatewayDevice.DeviceInfo.Manufacturer.Extra.", nullptr},
      {"Device.DeviceSummary", nullptr},  // the tree is picked by the first name
  };
  for (const SearchCase &c : cases) {
    void *r = param_search(c.path);
    if (!c.found_name) {
      EXPECT_EQ(r, nullptr) << c.path;
      continue;
    }
    ASSERT_NE(r, nullptr) << c.path;
    const std::string p(c.path);
    // param_search returns an untyped pointer, and the trailing dot tells which type is behind it.
    // Casting by anything else would read the wrong struct.
    const char *name = p.back() == '.' ? static_cast<TR_object *>(r)->name : static_cast<TR_param *>(r)->name;
    EXPECT_STREQ(name, c.found_name) << c.path;
  }
  EXPECT_EQ(param_search("InternetGatewayDevice."), &root);
  EXPECT_EQ(param_search("Device."), &root181);
  // A null path gives the first tree's root, whereas the empty path in the table above finds
  // nothing.
  EXPECT_EQ(param_search(nullptr), &root);
}

// Names looked up one after the other find exactly what param_search finds,
// whether the name is below the object of the previous one or not: the
// same cases in order, then each case right after every pair of others
// (the lookup starts from what the previous names had in common with it).
TEST_F(Search, LookupOfSuccessiveNamesFindsWhatTheSearchFinds) {
  const char *paths[] = {
      "InternetGatewayDevice.WANDevice.1.Name",   "InternetGatewayDevice.WANDevice.1.Alias",
      "InternetGatewayDevice.WANDevice.1.Nope",   "InternetGatewayDevice.WANDevice.3.Name",
      "InternetGatewayDevice.WANDevice.2.Name",   "InternetGatewayDevice.WANDevice.0.Name",
      "InternetGatewayDevice.WANDevice.3.Stats.Bytes", "InternetGatewayDevice.WANDevice.1.Stats",
      "InternetGatewayDevice.DeviceSummary",      "InternetGatewayDevice.DeviceInfo.Manufacturer",
      "InternetGatewayDevice.DeviceInfo.Manufacturer.Extra", "Device.RootDataModelVersion",
      "Device.DeviceSummary",                     "InternetGatewayDevice..DeviceInfo.Manufacturer",
      "InternetGatewayDevice.DeviceInfo.Manufacturer",
      "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.0.Leaf",
      "InternetGatewayDevice.WANDevice.1.Status", "InternetGatewayDevice.WANDevice.3.Status",
      ".InternetGatewayDevice.DeviceSummary",     "InternetGatewayDevice.DeviceInfo.",
      "Device.Services.X.0.Y",                    "Device.Services.Y",
  };
  ParamLookup in_order;
  for (const char *path : paths) EXPECT_EQ(in_order.find(path), param_search(path)) << path;
  for (const char *first : paths)
    for (const char *second : paths)
      for (const char *path : paths) {
        ParamLookup lookup;
        lookup.find(first);
        lookup.find(second);
        ASSERT_EQ(lookup.find(path), param_search(path)) << first << ", " << second << " then " << path;
      }
}

TEST_F(Search, PathLengthLimit) {
  // A path of 255 characters resolves; one of 256 is refused outright.
  std::string base = "InternetGatewayDevice.DeviceInfo.Manufacturer";
  EXPECT_NE(param_search(base.c_str()), nullptr);
  // The prefix has 33 characters, so 222 more make a path of exactly 255.
  std::string padded = "InternetGatewayDevice.DeviceInfo." + std::string(255 - 33, 'M');
  ASSERT_EQ(padded.size(), 255u);
  TR_object *di = obj_at("InternetGatewayDevice.DeviceInfo.");
  TR_param *p = di->first_param;
  // Renaming the loaded node avoids a second load. The name comes from intern_name, like the names
  // the loader stores.
  p->name = intern_name(std::string(255 - 33, 'M'));
  EXPECT_EQ(param_search(padded.c_str()), p);
  // Now the name matches the longer path exactly, so only the length limit can explain the null
  // result.
  p->name = intern_name(std::string(256 - 33, 'M'));
  EXPECT_EQ(param_search((padded + "M").c_str()), nullptr);
}

TEST_F(Search, InstancesKeepCreationOrderAndRefuseDuplicates) {
  TR_object *wan = obj_at("InternetGatewayDevice.WANDevice.");
  ASSERT_NE(wan, nullptr);
  EXPECT_EQ(child_names(wan), "0 1 3 ");
  // A refused duplicate returns -1 and must leave the child list as it was.
  EXPECT_EQ(add_object_tree(3, wan), -1);
  EXPECT_EQ(child_names(wan), "0 1 3 ");
  EXPECT_EQ(add_object_tree(2, wan), 0);
  EXPECT_EQ(child_names(wan), "0 1 3 2 ");
  // Number 0 belongs to the template and cannot be added.
  EXPECT_EQ(add_object_tree(0, wan), -1);
  // Parameters of a copy keep the template's file order (loaded as Name Status Alias).
  TR_object *tmpl = wan->next_layer;
  EXPECT_EQ(param_names(tmpl), "Name Status Alias ");
  // Copying puts each parameter right behind the first one, as loading does, so the tail is
  // reversed a second time: Name Status Alias is read in turn and becomes Name, Name Status, Name
  // Alias Status.
  EXPECT_EQ(param_names(obj_at("InternetGatewayDevice.WANDevice.2.")), "Name Alias Status ");
  TR_param *status = param_at("InternetGatewayDevice.WANDevice.2.Status");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->parent, obj_at("InternetGatewayDevice.WANDevice.2."));
  EXPECT_STREQ(status->dev_func, "f_Status");
  // The copy carries the nested table's template and no instances.
  TR_object *wcd = obj_at("InternetGatewayDevice.WANDevice.2.WANConnectionDevice.");
  ASSERT_NE(wcd, nullptr);
  // Only the template is there, so instances of the nested table have to be added for each copy
  // separately.
  EXPECT_EQ(child_names(wcd), "0 ");
  EXPECT_EQ(wcd->parent, obj_at("InternetGatewayDevice.WANDevice.2."));
}

TEST_F(Search, NestedInstanceLocate) {
  TR_object *wcd = obj_at("InternetGatewayDevice.WANDevice.3.WANConnectionDevice.");
  ASSERT_NE(wcd, nullptr);
  // The table has max 4, yet instance 5 is accepted: max bounds how many instances there are, not
  // their numbers.
  ASSERT_EQ(add_object_tree(5, wcd), 0);
  TR_object *inst = obj_at("InternetGatewayDevice.WANDevice.3.WANConnectionDevice.5.");
  ASSERT_NE(inst, nullptr);
  EXPECT_EQ(std::vector<int>(inst->locate, inst->locate + 4), (std::vector<int>{3, 5, 0, 0}));
  EXPECT_EQ(std::vector<int>(wcd->locate, wcd->locate + 4), (std::vector<int>{3, 0, 0, 0}));
  TR_object *stats = obj_at("InternetGatewayDevice.WANDevice.3.Stats.");
  // A plain object adds no number of its own and carries the locate of the instance around it.
  EXPECT_EQ(std::vector<int>(stats->locate, stats->locate + 4), (std::vector<int>{3, 0, 0, 0}));
  // A nested template takes the enclosing instance numbers and adds none.
  EXPECT_EQ(std::vector<int>(wcd->next_layer->locate, wcd->next_layer->locate + 4), (std::vector<int>{3, 0, 0, 0}));
}

TEST_F(Search, DeleteObjectUnlinksOnlyThatInstance) {
  TR_object *wan = obj_at("InternetGatewayDevice.WANDevice.");
  ASSERT_EQ(add_object_tree(2, wan), 0);
  // Looked up before the deletion, because the path no longer resolves afterwards and del_object
  // needs the node itself.
  TR_object *three = obj_at("InternetGatewayDevice.WANDevice.3.");
  ASSERT_NE(three, nullptr);
  del_object(wan, three);
  EXPECT_EQ(child_names(wan), "0 1 2 ");
  EXPECT_EQ(param_search("InternetGatewayDevice.WANDevice.3.Name"), nullptr);
  EXPECT_NE(param_search("InternetGatewayDevice.WANDevice.2.Name"), nullptr);
  // The number can be reused; the new instance goes to the end.
  ASSERT_EQ(add_object_tree(3, wan), 0);
  EXPECT_EQ(child_names(wan), "0 1 2 3 ");
  // A node that is not an instance of the table is left alone.
  TR_object *di = obj_at("InternetGatewayDevice.DeviceInfo.");
  // DeviceInfo is a sibling of the table, not one of its children, so the call must find nothing
  // to unlink.
  del_object(wan, di);
  EXPECT_EQ(obj_at("InternetGatewayDevice.DeviceInfo."), di);
}

}  // namespace
