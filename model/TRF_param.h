// The two in-memory parameter trees (TR-098 under `root`, TR-181 under
// `root181`) built from the data-model files, the path search and object
// instances. The trees hold shape, attributes and device-function names only;
// values always come from the device library.
//
// Every function here runs with `tree_lock` held by the caller, except
// init_object_tree, which runs before any other thread exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <mxml.h>

#include "core/dev_lib.h"
#include "model/name_pool.h"

struct TR_param;

// Widest object name: 47 characters in both trees, so that every standard
// name (the longest, in TR-098 and TR-181 alike, is 32) is stored whole.
constexpr int kObjNameSize = 48;
constexpr int kObjNameMax098 = kObjNameSize - 1;
constexpr int kObjNameMax181 = kObjNameSize - 1;
constexpr int kParamNameSize = 256;
constexpr int kDevFuncSize = 150;
constexpr int kObjFuncSize = 30;
constexpr int kAccessListSize = 66;
constexpr int kLibBufSize = 50;
constexpr int kMaxPathChars = 255;
constexpr int kLocateSlots = 4;

struct TR_object {
  char name[kObjNameSize];  // own name; instance number for an instance, "0" for a template
  int32_t rw;               // 0 read-only, non-zero writable, 2 table listed at start
  int32_t max;              // most instances; length of the listing array
  int32_t locate[kLocateSlots];  // instance numbers on the path from the root
  TR_param *first_param;
  TR_object *parent;
  TR_object *next_layer;  // first child
  TR_object *next;        // next sibling
  char obj_dev_func[kObjFuncSize];
  char obj_instance_func[kObjFuncSize];
};

// A parameter node. Its texts are interned (model/name_pool.h): the copies in
// every instance of a table share them, so a node is a few words instead of
// three fixed arrays. The limits kParamNameSize, kDevFuncSize and
// kAccessListSize still hold for every text stored; set them with intern_name.
struct TR_param {
  const char *name = "";  // at most kParamNameSize - 1 characters
  char type = 0;          // 's', 'i', 'u', 'b', 'd', 'B'
  int32_t rw = 0;         // 0 read-only, 1 write-only, 2 read-write
  int32_t noti = 0;
  int32_t noti_rw = 0;
  const char *dev_func = "";     // at most kDevFuncSize - 1 characters
  const char *access_list = "";  // at most kAccessListSize - 1 characters
  TR_param *next = nullptr;
  TR_object *parent = nullptr;
  mutable DevFnSlot fn_slot;  // dev_func as found in the library, once read
};

// The model announced to the ACS (`tr181`): its root object, and the path an
// empty name stands for ("Device." or "InternetGatewayDevice."). Both trees
// still answer explicit paths.
TR_object *served_root();
const char *served_root_path();

// The lib section of param.xml: the device library's path and the names of
// its functions the agent calls by role, the TLS files. Read at start-up,
// read-only afterwards.
struct LibSection {
  char dev_lib_path[kLibBufSize];
  char first_install_func[kLibBufSize];
  char manu_dev_func[kLibBufSize];
  char oui_dev_func[kLibBufSize];
  char class_dev_func[kLibBufSize];
  char serial_dev_func[kLibBufSize];
  char pk_dev_func[kLibBufSize];
  char get_upfig[kLibBufSize];
  char get_uplog[kLibBufSize];
  char dev_sysflashsizeget_func[kLibBufSize];
  char dev_killallapps_func[kLibBufSize];
  char dev_parseimagedata_func[kLibBufSize];
  char dev_writestreamtoflash_func[kLibBufSize];
  char dev_writestreamtoflash_web_func[kLibBufSize];
  char dev_flashimage_func[kLibBufSize];
  char dev_reboot_func[kLibBufSize];
  char ca_cert_path[kLibBufSize];
  char client_cert_path[kLibBufSize];
  char client_key_path[kLibBufSize];
  char wan_dev_func[kLibBufSize];
  char dev_sys_cmd[kLibBufSize];
  char dev_factoryreset_func[kLibBufSize];
  char dev_diagnostic_func[kLibBufSize];
};

// What the data-model files give, one record: both trees, built at start-up
// and guarded afterwards by tree_lock, and the lib section and the served
// model, read-only after start-up. Only the loader, before any other thread
// starts, writes `pass`.
struct LoadedModels {
  // Guards both parameter trees and attri.conf: every reader and writer of a
  // node after start-up holds it (the method table marks the RPCs run under it).
  std::mutex tree_lock;
  TR_object root{};     // InternetGatewayDevice
  TR_object root181{};  // Device
  LibSection lib_section{};
  int tr181 = 0;  // 1 when the Device. model is served
  int pass = 0;   // the pass under way: 0 param.xml, 1 param_tr181.xml
};
extern LoadedModels loaded_models;
// The record's parts by the names the rest of the agent uses.
inline TR_object &root = loaded_models.root;
inline TR_object &root181 = loaded_models.root181;
inline LibSection &lib_section = loaded_models.lib_section;
inline std::mutex &tree_lock = loaded_models.tree_lock;
inline int &tr181 = loaded_models.tr181;

// Loading.
int init_object_tree();
// Applies attri.conf to both built trees (called by init_object_tree): a
// damaged file is put aside, records of missing parameters are dropped and
// the file rewritten. 0, or -1 when no usable file can be had.
int apply_stored_attributes();
// `line`: where the element starts in its file, for the log (0: unknown).
int populateTRFObject(TR_object *obj, mxml_node_t *element, int line = 0);
int populateTRFparam(TR_param *param, mxml_node_t *element, int line = 0);
int get_attr_value(mxml_node_t *element, char *buffer);
int init_multi_obj(TR_object *obj);
// Lists again every device-listed table below an object holding a
// DiagnosticsState (a run's result tables, such as RouteHops): instances the
// device no longer lists go with their stored attributes, new ones come.
// Under tree_lock.
int relist_diagnostics_tables();
int dev_object_func(TR_object *table, int32_t *instances, int size);
void tr_free_obj(TR_object *obj);
void tr_free_param(TR_param *param);
// Releases every instance and child below both roots and clears the Lib buffers
// (the roots themselves are static). For tests and tools that load repeatedly.
void reset_object_trees();

// Loads one data-model file into `obj` (pass 0 or 1), steps 1 to 10 of a pass:
// parse, build, Lib section, instance listing. Stored attributes are not applied.
int load_param_file(int pass, const char *path, TR_object *obj);

// Path search: a TR_object* for a path ending with '.', else a TR_param*;
// null when the path names nothing. A null path gives &root.
void *param_search(const char *path);
int add_object_tree(int instance, TR_object *table);
// Parameters below both roots (`names`) and the bytes of their full paths
// together (`path_bytes`): the size of a request that names every one.
// Counted again only after the trees changed shape.
void model_name_totals(size_t &names, size_t &path_bytes);
// Called by everything that adds or removes objects (loading, instances).
void model_shape_changed();

// Finds full parameter paths one after the other, as param_search does. An
// ACS names parameters in tree order, so the next name is most often the
// parameter after the last one, or below an object near the last one: the
// search starts there, from the objects the last path shares with this one,
// instead of walking from the root. Valid while the caller keeps tree_lock
// (the trees cannot change shape meanwhile).
class ParamLookup {
 public:
  TR_param *find(const char *path);

 private:
  bool walk_from_shared(std::string_view object_path);
  std::string prefix_;              // path of the last object, with its final '.'
  std::vector<TR_object *> chain_;  // the objects named by prefix_, the root first
  std::vector<size_t> ends_;        // where in prefix_ each of their names ends (its '.')
  TR_param *last_ = nullptr;        // the parameter last found
};
int add_sub_object(TR_object *source, TR_object *copy, TR_object *parent, int instance);
void del_object(TR_object *table, TR_object *instance);
int del_attri_conf(const char *path, TR_object *instance);
