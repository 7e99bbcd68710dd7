// Shared set-up for the parameter-tree tests: a temporary configuration
// directory, a private configuration store and the fake device library.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "core/dev_lib.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "model/TRF_param.h"
#include "model/param_attri.h"
#include "test_support.h"

namespace modeltest {

// Default Lib section for model_file. SetUp opens FAKEDEV_PATH without reading this text, so the
// path named here does not choose the library the tests call.
inline const char kLib[] =
    "<Lib><lib name=\"/lib/libdev.so\"/><install name=\"install\"/><wandev name=\"wandev\"/></Lib>";

// A data-model file: marker, Lib section, then the root object with `body`.
inline std::string model_file(const char *root, const std::string &body, const std::string &lib = kLib) {
  return "<!--Param.xml test-->\n<TR069>\n" + lib + "\n<obj name=\"" + root + "\" rw=\"0\">\n" + body +
         "\n</obj>\n</TR069>\n";
}

// With only a name, param("X") gives type s, rw 2 and dev_func f_X. `extra` goes in unescaped
// before dev_func, so it must be well-formed attributes that repeat none of the others.
inline std::string param(const std::string &name, const std::string &extra = "") {
  return "<param name=\"" + name + "\" type=\"s\" rw=\"2\" " + extra + " dev_func=\"f_" + name + "\"/>";
}

class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<testsupport::ScopedEnv>("VALMER_STORE", dir_.file("valmer.db"));
    copy_field(agent_paths.attri_conf_path, dir_.file("attri.conf").c_str());
    set_paths(dir_.file("param.xml"), dir_.file("param_tr181.xml"));
    lib_ = dlopen(FAKEDEV_PATH, RTLD_NOW);
    // A failure here leaves SetUp at once, but gtest still runs TearDown, which is why that tests
    // lib_ before dlclose.
    ASSERT_NE(lib_, nullptr) << dlerror();
    handle = lib_;
    fake_set_ = reinterpret_cast<void (*)(const char *, const int *, int)>(dlsym(lib_, "fakedev_set"));
    fake_calls_ = reinterpret_cast<const char *(*)()>(dlsym(lib_, "fakedev_calls"));
    // A library that stays mapped keeps its static data across dlclose, so the reset is called for
    // each test.
    reinterpret_cast<void (*)()>(dlsym(lib_, "fakedev_reset"))();
    reset_object_trees();
    // Quiet unless MODELTEST_LOG is set, then every line goes to standard error.
    def_level = 0;
    if (std::getenv("MODELTEST_LOG")) {
      copy_field(log_file_path, dir_.file("cpe.log").c_str());
      log_out_mode = 0;
      // The level rises only once the logger has started; if that fails, it stays at 0.
      if (init_logger() == 0) def_level = 4;
    }
  }
  void TearDown() override {
    // The trees go while the library is still loaded, and the global handle is cleared before
    // dlclose, so it does not outlive the library.
    reset_object_trees();
    handle = nullptr;
    dev_lib_forget();  // the next library may come at the same handle
    if (lib_) dlclose(lib_);
  }
  void set_paths(const std::string &p098, const std::string &p181) {
    // One buffer holds both paths: TR-098 at offset 0, TR-181 at offset 100, with a limit of 100
    // bytes each.
    copy_field(agent_paths.param_conf_path, 100, p098.c_str());
    copy_field(agent_paths.param_conf_path + 100, 100, p181.c_str());
  }
  // Writes both files; the TR-181 one defaults to a minimal valid model.
  void write_models(const std::string &tr098, const std::string &tr181 = "") {
    // A failed ASSERT returns from this helper only; the calling test goes on unless it checks for
    // the failure.
    ASSERT_TRUE(testsupport::write_file(dir_.file("param.xml"), tr098));
    ASSERT_TRUE(testsupport::write_file(dir_.file("param_tr181.xml"),
                                        tr181.empty() ? model_file("Device", param("RootDataModelVersion")) : tr181));
  }
  void list_answer(const char *fn, std::initializer_list<int> values) {
    // The copy gives the fake a plain array and a count; that array is gone when this call
    // returns.
    const std::vector<int> v(values);
    fake_set_(fn, v.data(), static_cast<int>(v.size()));
  }
  std::string list_calls() { return fake_calls_(); }

  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::ScopedEnv> store_;
  void *lib_ = nullptr;
  void (*fake_set_)(const char *, const int *, int) = nullptr;
  const char *(*fake_calls_)() = nullptr;
};

// A space follows each name, the last included: children A and B give "A B ", and a table without
// children gives "".
inline std::string child_names(const TR_object *table) {
  std::string out;
  for (const TR_object *c = table->next_layer; c; c = c->next) out += std::string(c->name) + " ";
  return out;
}

inline std::string param_names(const TR_object *obj) {
  std::string out;
  for (const TR_param *p = obj->first_param; p; p = p->next) out += std::string(p->name) + " ";
  return out;
}

// param_search serves objects and parameters alike and the cast checks nothing, so the path must
// name an object here and a parameter in param_at.
inline TR_object *obj_at(const char *path) { return static_cast<TR_object *>(param_search(path)); }
inline TR_param *param_at(const char *path) { return static_cast<TR_param *>(param_search(path)); }

}  // namespace modeltest
