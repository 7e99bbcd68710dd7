// Parameter engine of the simulated gateway. Each data-model function of a
// param.xml file is generated as a thin extern "C" wrapper that hands its
// description to this engine; the descriptions come from the same generator.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace simgw {

// Every text of the records below, NUL-separated; the records hold offsets
// into it (generated, relocation-free).
extern const char kDefText[];

// One parameter function: its value type letter, the parameter's rw and its
// path with "{i}" for every instance level.
struct ParamDef {
  unsigned func_at;
  char type;
  int rw;
  unsigned path_at;
  const char *func() const { return kDefText + func_at; }
  const char *path() const { return kDefText + path_at; }
};

// One table: its add/delete and listing functions (either may be empty), its
// path with a trailing '.', its max and its rw.
struct TableDef {
  unsigned add_at;
  unsigned list_at;
  unsigned path_at;
  int max;
  int rw;
  const char *add_func() const { return kDefText + add_at; }
  const char *list_func() const { return kDefText + list_at; }
  const char *path() const { return kDefText + path_at; }
};

// Provided by the generated source.
extern const ParamDef kParamDefs[];
extern const size_t kParamDefCount;
extern const TableDef kTableDefs[];
extern const size_t kTableDefCount;

// Parameter function: mode 0 reads into `data` (int32 for i, u, b and for the
// 64-bit types U, L cut to 32 bits; a 256-byte text buffer otherwise), mode 1
// writes from it. 0 done, 1 done and reboot needed, -2 value refused, -1
// failure.
int param_call(const ParamDef &def, int mode, void *data, int *locate);
// Its 64-bit form for U and L: `data` is a uint64_t or an int64_t.
int param_call_wide(const ParamDef &def, int mode, void *data, int *locate);
// obj_dev_func: mode 0 adds (new number into *(int32*)data), mode 1 deletes
// the instance *(int32*)data whose locate is given.
int table_call(const char *func, int mode, void *data, int *locate);
// obj_instance_func: fills the array of `size` int32 with the instances, in
// order; never more than `size` entries, however many the table holds.
int list_call(const char *func, int size, void *data, int *locate);

// Vendor configuration file: every stored value, instance list and key.
std::string export_config();
bool import_config(const std::string &text);
// Moves every requested diagnostics to "Complete"; returns how many.
int complete_diagnostics();

// The stored text of parameter function `func` at `locate` (four instance
// numbers, may be null), its factory value when never written; empty when
// the engine has no such function.
std::string stored_value(const char *func, const int *locate);
// One value to store: a parameter function, the instance numbers, the text.
struct StoredValue {
  std::string func;
  std::array<int, 4> loc{};
  std::string text;
};
// The instances of the table listed by `list_func` (a table without
// instance levels above it).
struct StoredList {
  std::string list_func;
  std::vector<int> instances;
};
// Stores every value and instance list with one save, when `still` (asked
// under the engine's lock, may be empty) agrees; false when nothing was stored.
bool store_values(const std::vector<StoredValue> &values, const std::vector<StoredList> &lists,
                  const std::function<bool()> &still = {});

// Called before a write of `text` to parameter function `func` of an object
// with a DiagnosticsState (the state itself included) is stored, under the
// engine's lock: `set_sibling(func, text)` stores another value of the same
// object with it. A library on this engine that measures defines it (the
// engine's accepts every value); DEVLIB_INVALID refuses the write.
int on_diagnostics_write(const char *func, const std::string &text, const int *locate,
                         const std::function<void(const char *func, const std::string &text)> &set_sibling);
std::string param_key();
bool set_param_key(const std::string &key);

}  // namespace simgw
