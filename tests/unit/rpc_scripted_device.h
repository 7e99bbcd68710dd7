// Device functions with scripted answers, exported by the test executable
// (ENABLE_EXPORTS) and found by the device-library lookup through the global
// scope ahead of the simulated gateway. Each records what it was handed.
// Include from one source file per executable.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace scripted {

struct Script {
  int result = 0;          // what the function returns
  int32_t instance = 0;    // written into *data by an add (mode 0) of rpct_obj
  std::vector<std::string> calls;  // "mode:data" per call
};

inline Script a, b, c, obj, key;

inline void reset() { a = b = c = obj = key = Script{}; }

inline int run(Script &s, int mode, void *data, bool text) {
  std::string shown;
  if (data) shown = text ? std::string(static_cast<const char *>(data)) : std::to_string(*static_cast<int32_t *>(data));
  s.calls.push_back(std::to_string(mode) + ":" + shown);
  return s.result;
}

}  // namespace scripted

extern "C" {
// Text parameters.
__attribute__((visibility("default"))) int rpct_a(int mode, void *data, int *) {
  return scripted::run(scripted::a, mode, data, true);
}
__attribute__((visibility("default"))) int rpct_b(int mode, void *data, int *) {
  return scripted::run(scripted::b, mode, data, true);
}
__attribute__((visibility("default"))) int rpct_c(int mode, void *data, int *) {
  return scripted::run(scripted::c, mode, data, true);
}
// Table add (mode 0) and delete (mode 1); the locate is recorded too.
__attribute__((visibility("default"))) int rpct_obj(int mode, void *data, int *locate) {
  if (mode == 0 && data && scripted::obj.result >= 0) std::memcpy(data, &scripted::obj.instance, sizeof(int32_t));
  const int rc = scripted::run(scripted::obj, mode, data, false);
  if (locate) {
    // Appended piece by piece: "literal" + std::string trips a false -Wrestrict of g++ 12 at -O3.
    std::string &call = scripted::obj.calls.back();
    for (int i = 0; i < 4; ++i) {
      call += i == 0 ? '@' : ',';
      call += std::to_string(locate[i]);
    }
  }
  return rc;
}
// ParameterKey.
__attribute__((visibility("default"))) int rpct_key(int mode, void *data, int *) {
  return scripted::run(scripted::key, mode, data, true);
}
}
