// Parameter trees: loading of the data-model files and release of nodes.
#include "model/TRF_param.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/dev_lib.h"
#include "core/file_util.h"
#include "core/global_res.h"
#include "core/logger.h"
#include "core/xml_layer.h"
#include "model/param_attri.h"

namespace {
constexpr LogSite kLogSite{"TRF_param", 6};
}  // namespace

LoadedModels loaded_models;

TR_object *served_root() { return tr181 ? &root181 : &root; }
const char *served_root_path() { return tr181 ? "Device." : "InternetGatewayDevice."; }

namespace {

struct LibKey {
  const char *key;
  char *buffer;
};

const LibKey kLibKeys[] = {
    {"lib", lib_section.dev_lib_path},
    {"install", lib_section.first_install_func},
    {"manu", lib_section.manu_dev_func},
    {"oui", lib_section.oui_dev_func},
    {"class", lib_section.class_dev_func},
    {"serial", lib_section.serial_dev_func},
    {"paramkey", lib_section.pk_dev_func},
    {"upfig", lib_section.get_upfig},
    {"uplog", lib_section.get_uplog},
    {"downsys", lib_section.dev_sysflashsizeget_func},
    {"downkil", lib_section.dev_killallapps_func},
    {"downpar", lib_section.dev_parseimagedata_func},
    {"taskwst", lib_section.dev_writestreamtoflash_func},
    {"taskweb", lib_section.dev_writestreamtoflash_web_func},
    {"taskfla", lib_section.dev_flashimage_func},
    {"taskreb", lib_section.dev_reboot_func},
    {"ca_cert", lib_section.ca_cert_path},
    {"cl_cert", lib_section.client_cert_path},
    {"cl_key", lib_section.client_key_path},
    {"wandev", lib_section.wan_dev_func},
    {"trcmd", lib_section.dev_sys_cmd},
    {"factory_reset", lib_section.dev_factoryreset_func},
    {"diagnostic", lib_section.dev_diagnostic_func},
};

// Decimal value of an attribute the way the files have always been read:
// leading digits (with an optional sign), 0 when there are none.
// A line logged under the name of the function that has always written it:
// the tree is built from parser events now, but readers of the log filter on
// those names.
#define LOG_IN(function, level, ...)                                      \
  do {                                                                    \
    if (log_enabled((level), kLogSite.module))                            \
      logger((level), kLogSite.name, __LINE__, (function), __VA_ARGS__); \
  } while (0)

int32_t decimal(const char *text) {
  return text ? static_cast<int32_t>(std::strtol(text, nullptr, 10)) : 0;
}

bool is_upper_initial(const char *name) { return name[0] >= 'A' && name[0] <= 'Z'; }

// Links `param` into `obj`'s list: head when empty, else right after the head.
void link_param(TR_object *obj, TR_param *param) {
  if (!obj->first_param) {
    obj->first_param = param;
  } else {
    param->next = obj->first_param->next;
    obj->first_param->next = param;
  }
}


// A name no path can carry: a blank or a control character anywhere in it.
bool has_blank_or_control(const char *name) {
  for (const char *c = name; *c; ++c) {
    const auto u = static_cast<unsigned char>(*c);
    if (u <= 0x20 || u == 0x7f) return true;
  }
  return false;
}

// A name as the log shows it: control bytes as \xNN, so that the line stays one line.
std::string shown_name(const char *name) {
  std::string out;
  for (const char *c = name; *c; ++c) {
    const auto u = static_cast<unsigned char>(*c);
    if (u < 0x20 || u == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    } else {
      out += *c;
    }
  }
  return out;
}

// Cuts `text` down to the part from the marker comment up to the end tag,
// with everything between a '>' and the next '<' removed, in place (the model
// files are large; no second copy is made). Empty when the marker or the end
// tag is absent. `lines` gets the file's line of each markup item the parser
// reports as an element opening (elements, comments, declarations, CDATA),
// in order, so that a fault can name its line.
void compact_model_text(std::string &text, std::vector<int> &lines) {
  static const char kMarker[] = "<!--Param.xml";
  static const char kEnd[] = "</TR069>";
  const size_t start = text.find(kMarker);
  const size_t end = start == std::string::npos ? start : text.find(kEnd, start);
  if (end == std::string::npos) {
    text.clear();
    return;
  }
  const size_t stop = end + sizeof kEnd - 1;
  int line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(start), '\n'));
  lines.clear();
  // Inside a comment or CDATA section of the output, the text that closes it.
  const char *closing = nullptr;
  size_t out = 0;
  bool skipping = false;
  for (size_t i = start; i < stop; ++i) {
    const char c = text[i];
    if (c == '\n') ++line;
    if (skipping) {
      if (c != '<') continue;
      skipping = false;
    }
    // The output never overtakes the input: text[i..] is still the file's.
    if (c == '<' && !closing && text.compare(i, 2, "</") != 0) {
      lines.push_back(line);
      if (text.compare(i, 4, "<!--") == 0) closing = "-->";
      else if (text.compare(i, 9, "<![CDATA[") == 0) closing = "]]>";
    }
    text[out++] = c;
    if (closing && c == '>' && out >= 3 && text.compare(out - 3, 3, closing) == 0) closing = nullptr;
    if (c == '>') skipping = true;
  }
  text.resize(out);
}

// Steps 1 to 5 of a pass: read, cut, compact and check one data-model file.
// The text that parsed is left in `text`; false when any step failed.
bool parse_model_file(int pass, const char *path, std::string &text, std::vector<int> &lines) {
  UniqueFile f = open_file(path, "rb");
  if (!f) {
    LOG(1, "open j=%d [j=0(tr098) j=1(tr181)] param.xml file failed\n", pass);
    return false;
  }
  LOG(4, "open j=%d [j=0(tr098) j=1(tr181)] param.xml success\n", pass);

  const char *load_fail = pass == 0 ? "load string to xml tree fail!\n" : "load string to tr181 xml tree fail!\n";
  const char *file_fail = pass == 0 ? "load tr098 param.xml file failed\n" : "load tr181 param.xml file failed\n";

  struct stat st {};
  if (fstat(fileno(f.get()), &st) != 0 || st.st_size < 0) {
    LOG(1, "get parameter xml file size fail!\n");
    LOG(1, "%s", load_fail);
    LOG(1, "%s", file_fail);
    return false;
  }
  std::string &raw = text;
  try {
    raw.resize(static_cast<size_t>(st.st_size));
  } catch (const std::bad_alloc &) {
    LOG(1, "malloc chars space fail!\n");
    LOG(1, "%s", load_fail);
    LOG(1, "%s", file_fail);
    return false;
  }
  const size_t got = raw.empty() ? 0 : std::fread(raw.data(), 1, raw.size(), f.get());
  if (got != raw.size()) {
    LOG(4, "lose some.%d %d\n", static_cast<int>(got), static_cast<int>(raw.size()));
    raw.resize(got);
  }
  compact_model_text(text, lines);
  // A first pass only checks the text, so that a file that does not parse
  // builds nothing and logs nothing but its parse failure.
  if (text.empty() || !xml_stream_string(text.c_str(), nullptr, nullptr)) {
    LOG(1, "%s", load_fail);
    LOG(1, "%s", file_fail);
    return false;
  }
  return true;
}

// Builds one tree from the parser's events, in document order, the way the
// model files have always been read: the first element whose name holds
// "obj" is the root, it and every later sibling are objects; below an object
// its leading <param> children are parameters, a first <obj> child starts a
// chain in which it and every later sibling are objects, and any other child
// ends the object's children. Comments, declarations and CDATA count as
// elements. The Lib section (the first element whose name holds "lib" and
// its later siblings) is kept aside for after the tree. Only the elements
// still open are held, never the whole document.
class TreeBuilder {
 public:
  struct LibEntry {
    std::string element;
    bool named = false;  // false: the element has no name attribute
    std::string name;
  };

  TreeBuilder(TR_object *tree_root, const std::vector<int> &lines) : root_(tree_root), lines_(lines) {
    frames_.emplace_back();
  }

  static void on_event(mxml_node_t *node, mxml_sax_event_t event, void *self) {
    auto *builder = static_cast<TreeBuilder *>(self);
    switch (event) {
      case MXML_SAX_ELEMENT_OPEN:
        builder->open(node);
        break;
      case MXML_SAX_ELEMENT_CLOSE:
        builder->close();
        break;
      case MXML_SAX_COMMENT:
      case MXML_SAX_DIRECTIVE:
      case MXML_SAX_CDATA:
        builder->open(node);
        builder->close();
        break;
      case MXML_SAX_DATA:
        break;
    }
  }

  bool found_root() const { return found_root_; }
  // 0 when every object and parameter of the tree was built whole.
  int tree_result() const {
    return frames_.size() == 1 && frames_.front().root_chain ? frames_.front().chain_result : tree_result_;
  }
  bool lib_found() const { return lib_found_; }
  const std::vector<LibEntry> &lib_entries() const { return lib_; }

 private:
  enum class Children { kOutside, kParams, kChain, kSkipped };
  struct Frame {
    TR_object *obj = nullptr;  // the object this element built, if any
    int result = 0;            // the object's own build result
    bool first_in_chain = false;
    Children children = Children::kOutside;
    TR_object *chain_parent = nullptr;  // parent of the objects in the chain below
    TR_object *chain_last = nullptr;
    int chain_result = 0;
    bool root_chain = false;  // the chain below is the root and its siblings
    bool lib_parent = false;  // the Lib entries are this element's children
  };

  void note_lib(const char *name, mxml_node_t *node, Frame &parent) {
    if (!lib_found_) {
      if (!std::strstr(name, "lib")) return;
      lib_found_ = true;
      parent.lib_parent = true;
    } else if (!parent.lib_parent) {
      return;
    }
    const char *value = xml_get_attr(node, "name");
    lib_.push_back(LibEntry{name, value != nullptr, value ? value : ""});
  }

  void begin_object(Frame &parent, Frame &f, mxml_node_t *node) {
    const bool first = parent.chain_last == nullptr;
    TR_object *o = first && parent.root_chain ? root_ : new (std::nothrow) TR_object();
    if (!o) {
      // The first child hangs below its parent, a later one beside the last.
      if (first) {
        LOG_IN("build_one_object", 1, "malloc object next layer memory failed\n");
        parent.result = -1;
      } else {
        LOG_IN("create_param_tree", 1, "malloc object child memory failed\n");
        parent.chain_result = -1;
      }
      parent.children = Children::kSkipped;
      f.children = Children::kSkipped;
      return;
    }
    if (o != root_) {
      o->parent = parent.chain_parent;
      (first ? parent.chain_parent->next_layer : parent.chain_last->next) = o;
    }
    f.first_in_chain = first;
    parent.chain_last = o;
    f.obj = o;
    f.children = Children::kParams;
    f.result = populateTRFObject(o, node, line_) == 0 ? 0 : -1;
    o->first_param = nullptr;
  }

  void add_param(Frame &owner, mxml_node_t *node) {
    TR_param *param = new (std::nothrow) TR_param();
    if (!param) {
      LOG_IN("build_one_object", 1, "malloc parameter memory failed!\n");
      owner.result = -1;
      return;
    }
    set_interned(param->access_list, "Subscriber");
    param->parent = owner.obj;
    if (populateTRFparam(param, node, line_) != 0) {
      LOG_IN("build_one_object", 1, "Populate TRF parameter fault!\n");
      owner.result = -1;
    }
    link_param(owner.obj, param);
  }

  void open(mxml_node_t *node) {
    line_ = opened_ < lines_.size() ? lines_[opened_] : 0;
    ++opened_;
    const char *name = mxmlGetElement(node);
    if (!name) name = "";
    Frame f;
    Frame &parent = frames_.back();
    note_lib(name, node, parent);
    if (!found_root_ && std::strstr(name, "obj")) {
      found_root_ = true;
      parent.children = Children::kChain;
      parent.root_chain = true;
      parent.chain_parent = root_->parent;
      begin_object(parent, f, node);
    } else {
      switch (parent.children) {
        case Children::kOutside:
          break;
        case Children::kSkipped:
          f.children = Children::kSkipped;
          break;
        case Children::kParams:
          if (std::strcmp(name, "param") == 0) {
            add_param(parent, node);
            f.children = Children::kSkipped;
          } else if (std::strcmp(name, "obj") == 0) {
            parent.children = Children::kChain;
            parent.chain_parent = parent.obj;
            begin_object(parent, f, node);
          } else {
            parent.children = Children::kSkipped;
            f.children = Children::kSkipped;
          }
          break;
        case Children::kChain:
          begin_object(parent, f, node);
          break;
      }
    }
    frames_.push_back(f);
  }

  void close() {
    if (frames_.size() < 2) return;  // the parser closes nothing it did not open
    const Frame f = frames_.back();
    frames_.pop_back();
    Frame &parent = frames_.back();
    if (f.root_chain) tree_result_ = f.chain_result;
    if (!f.obj) return;
    int result = f.result;
    if (f.chain_result != 0) {
      LOG_IN("build_one_object", 1, "create parameter tree fail!\n");
      result = -1;
    }
    if (result == 0) return;
    if (!f.first_in_chain) LOG_IN("create_param_tree", 1, "create parameter tree fail!\n");
    parent.chain_result = -1;
  }

  TR_object *root_;
  const std::vector<int> &lines_;  // file line of each element opening, in order
  size_t opened_ = 0;              // elements opened so far
  int line_ = 0;                   // line of the element being opened
  // One frame per element still open, the document itself first.
  std::vector<Frame> frames_;
  bool found_root_ = false;
  int tree_result_ = 0;
  bool lib_found_ = false;
  std::vector<LibEntry> lib_;
};
}  // namespace

int populateTRFObject(TR_object *obj, mxml_node_t *element, int line) {
  int result = 0;
  obj->max = decimal(xml_get_attr(element, "max"));

  const char *rw = xml_get_attr(element, "rw");
  if (!rw) {
    LOG(1, "parameter config file doesn't have writable content!\n");
    result = -1;
  } else {
    obj->rw = decimal(rw);
  }

  const char *name = xml_get_attr(element, "name");
  if (!name) {
    LOG(1, "parameter configfile lose object name!\n");
    result = -1;
  } else {
    const size_t len = std::strlen(name);
    if (loaded_models.pass == 0 && len > static_cast<size_t>(kObjNameMax098)) {
      LOG(1, "Object name length must <= %d object name %s!\n", kObjNameMax098, name);
      result = -1;
    } else if (loaded_models.pass != 0 && len > static_cast<size_t>(kObjNameMax181)) {
      LOG(1, "tr181 Object name length must <= %d object name %s!\n", kObjNameMax181, name);
      result = -1;
    } else if (has_blank_or_control(name)) {
      LOG(1, "Object name \"%s\" on line %d holds a blank or a control character!\n", shown_name(name).c_str(),
          line);
      result = -1;
    } else {
      copy_field(obj->name, name);
    }
  }

  if (!obj->parent) {
    for (int32_t &slot : obj->locate) slot = 0;
    LOG(4, "object name is :%s\n", obj->name);
  } else {
    std::memcpy(obj->locate, obj->parent->locate, sizeof obj->locate);
    if (obj->name[0] != '\0' && !is_upper_initial(obj->name)) {
      const int32_t n = decimal(obj->name);
      if (n != 0) {
        for (int32_t &slot : obj->locate) {
          if (slot == 0) {
            slot = n;
            break;
          }
        }
      }
    }
  }

  const char *add_func = xml_get_attr(element, "obj_dev_func");
  if (add_func) {
    if (std::strlen(add_func) >= static_cast<size_t>(kObjFuncSize)) {
      LOG(1, "Add Object dev func name length must <= %d object name %s!\n", kObjFuncSize - 1, obj->name);
      result = -1;
    } else {
      copy_field(obj->obj_dev_func, add_func);
    }
  }
  const char *list_func = xml_get_attr(element, "obj_instance_func");
  if (list_func) {
    if (std::strlen(list_func) >= static_cast<size_t>(kObjFuncSize)) {
      LOG(1, "Get Object dev func name length must <= %d object name %s!\n", kObjFuncSize - 1, obj->name);
      result = -1;
    } else {
      copy_field(obj->obj_instance_func, list_func);
    }
  }
  if (result != 0) LOG(1, "Populate TRF object fault!\n");
  return result;
}

int populateTRFparam(TR_param *param, mxml_node_t *element, int line) {
  const char *name = xml_get_attr(element, "name");
  if (!name) {
    LOG(1, "paramter configfile lose parameter name!\n");
    return -1;
  }
  if (std::strlen(name) >= static_cast<size_t>(kParamNameSize)) {
    LOG(1, "Parameter name length must <= %d parameter name %s!\n", kParamNameSize - 1, name);
    return -1;
  }
  if (has_blank_or_control(name)) {
    LOG(1, "Parameter name \"%s\" on line %d holds a blank or a control character!\n", shown_name(name).c_str(),
        line);
    return -1;
  }
  if (!set_interned(param->name, name)) return -1;

  const char *type = xml_get_attr(element, "type");
  if (!type) {
    LOG(1, "paramter configfile lose parameter type!\n");
    return -1;
  }
  param->type = type[0];

  const char *rw = xml_get_attr(element, "rw");
  if (!rw) {
    LOG(1, "paramter configfile lose parameter writable!\n");
    return -1;
  }
  param->rw = decimal(rw);

  const char *func = xml_get_attr(element, "dev_func");
  if (!func) {
    LOG(1, "paramter configfile lose parameter dev_func!\n");
    return -1;
  }
  if (std::strlen(func) >= static_cast<size_t>(kDevFuncSize)) {
    LOG(1, "Param dev_funv name length must <= %d parameter name %s!\n", kDevFuncSize - 1, param->name);
    return -1;
  }
  if (!set_interned(param->dev_func, func)) return -1;

  const char *noti = xml_get_attr(element, "noti");
  param->noti = noti ? decimal(noti) : 0;
  const char *noti_rw = xml_get_attr(element, "noti_rw");
  param->noti_rw = noti_rw ? decimal(noti_rw) : 1;
  return 0;
}

namespace {

// Stores one Lib entry's name attribute (`value`, null when it has none).
int store_lib_value(const char *value, char *buffer) {
  if (!value) {
    LOG_IN("get_attr_value", 1, "Find Name node in the xml tree fail\n");
    return -1;
  }
  if (std::strlen(value) >= static_cast<size_t>(kLibBufSize)) {
    LOG_IN("get_attr_value", 1, "Input func name characters number must < %d\n", kLibBufSize);
    return -1;
  }
  std::memset(buffer, 0, kLibBufSize);
  copy_field(buffer, kLibBufSize, value);
  LOG_IN("get_attr_value", 4, "Globe argument dev func name is %s\n", buffer);
  return 0;
}

int get_dev_func_name(const TreeBuilder &built) {
  if (!built.lib_found()) {
    LOG(1, "Find Lib node in the xml tree fail\n");
    return -1;
  }
  for (const TreeBuilder::LibEntry &entry : built.lib_entries()) {
    const char *ename = entry.element.c_str();
    LOG(4, "name %s\n", ename);
    char *buffer = nullptr;
    for (const LibKey &k : kLibKeys) {
      if (std::strcmp(ename, k.key) == 0) {
        buffer = k.buffer;
        break;
      }
    }
    if (!buffer) {
      LOG(1, "name %s is wrong!\n", ename);
      return -1;
    }
    if (store_lib_value(entry.named ? entry.name.c_str() : nullptr, buffer) != 0) {
      LOG(1, "get attr value fail\n");
      return -1;
    }
  }
  return 0;
}

}  // namespace

int get_attr_value(mxml_node_t *element, char *buffer) {
  return store_lib_value(xml_get_attr(element, "name"), buffer);
}

int dev_object_func(TR_object *table, int32_t *instances, int size) {
  // The length of the array is the third argument: a device never writes
  // past it, whatever its own idea of the table.
  const auto fn = devlib::find<devlib::InstanceListFn>(table->obj_instance_func);
  if (!fn) return -1;  // the loader's text is logged by dev_lookup
  if (fn(instances, table->locate, size) != 0) {
    LOG(1, "call vendor device func fail!\n");
    return -1;
  }
  return 0;
}

namespace {

// Lists the instances of one table and creates them.
int list_table_instances(TR_object *obj) {
  int result = 0;
  LOG(4, "object parent name %s,object name %s\n", obj->parent->name, obj->name);
  LOG(4, "obj_instance func:%s\n", obj->obj_instance_func);
  for (int i = 0; i < kLocateSlots; ++i) LOG(4, "locate[%d] = %d\n", i, obj->locate[i]);
  // A model may promise huge tables; no device lists more than this at start.
  constexpr size_t kMaxListed = 65536;
  size_t count = obj->max > 0 ? static_cast<size_t>(obj->max) : 0;
  if (count > kMaxListed) {
    LOG(1, "table %s: max %zu, only the first %zu instances are listed\n", obj->name, count, kMaxListed);
    count = kMaxListed;
  }
  // One slot past `max`: a device that fills it lists more instances than
  // the table may hold, and the surplus is left out as a full table would.
  std::vector<int32_t> instances(count + 1, 0);
  if (dev_object_func(obj, instances.data(), static_cast<int>(count + 1)) != 0) {
    LOG(1, "get instance_num fail!\n");
    result = -1;
  }
  if (instances[count] != 0)
    LOG(1, "table %s lists more instances than its max %zu: the table is full, the rest are left out\n", obj->name,
        count);
  for (size_t i = 0; i < count; ++i) {
    const int32_t n = instances[i];
    // Empty slots are not logged: with the standard models they are
    // thousands of lines at every start.
    if (n == 0) continue;
    LOG(4, "get instance_num :%d\n", n);
    LOG(4, "new add instance name %d !\n", n);
    if (add_object_tree(n, obj) != 0) {
      LOG(1, "add object %d fail!\n", n);
      result = -1;
    } else {
      LOG(4, "add object %d success!\n", n);
    }
  }
  return result;
}

}  // namespace

int init_multi_obj(TR_object *obj) {
  int result = 0;
  for (; obj; obj = obj->next) {
    // A template and everything under it is never listed: its tables only
    // describe what a new instance will hold.
    if (obj->name[0] == '0') continue;
    if (obj->rw == 2 && obj->parent && !(obj->name[0] >= '0' && obj->name[0] <= '9')) {
      if (list_table_instances(obj) != 0) result = -1;
    }
    if (init_multi_obj(obj->next_layer) != 0) {
      LOG(1, "add object fail!\n");
      result = -1;
    }
  }
  return result;
}

namespace {

bool holds_diagnostics_state(const TR_object *obj) {
  for (const TR_param *p = obj->first_param; p; p = p->next)
    if (std::strcmp(p->name, "DiagnosticsState") == 0) return true;
  return false;
}

std::string object_path(const TR_object *obj) {
  std::string path;
  for (; obj; obj = obj->parent) path.insert(0, std::string(obj->name) + ".");
  return path;
}

// The instances of `table` made what the device lists now.
int relist_table(TR_object *table) {
  constexpr size_t kMaxListed = 65536;
  const size_t count = std::min(table->max > 0 ? static_cast<size_t>(table->max) : 0, kMaxListed);
  std::vector<int32_t> listed(count + 1, 0);
  if (dev_object_func(table, listed.data(), static_cast<int>(count + 1)) != 0) return -1;
  std::vector<int> wanted;
  for (size_t i = 0; i < count; ++i)
    if (listed[i] > 0) wanted.push_back(listed[i]);
  int result = 0;
  std::vector<int> present;
  TR_object *tmpl = table->next_layer;
  for (TR_object *c = tmpl ? tmpl->next : nullptr; c;) {
    TR_object *next = c->next;
    const int n = std::atoi(c->name);
    if (std::find(wanted.begin(), wanted.end(), n) == wanted.end()) {
      if (del_attri_conf(object_path(c).c_str(), c) != 0) result = -1;
      del_object(table, c);
    } else {
      present.push_back(n);
    }
    c = next;
  }
  for (int n : wanted)
    if (std::find(present.begin(), present.end(), n) == present.end() && add_object_tree(n, table) != 0) result = -1;
  return result;
}

int relist_below(TR_object *obj, bool inside) {
  int result = 0;
  for (; obj; obj = obj->next) {
    if (obj->name[0] == '0') continue;  // a template
    const bool in = inside || holds_diagnostics_state(obj);
    if (in && obj->rw == 2 && obj->parent && !(obj->name[0] >= '0' && obj->name[0] <= '9') &&
        relist_table(obj) != 0)
      result = -1;
    if (relist_below(obj->next_layer, in) != 0) result = -1;
  }
  return result;
}

}  // namespace

int relist_diagnostics_tables() {
  const int a = relist_below(root.next_layer, holds_diagnostics_state(&root));
  const int b = relist_below(root181.next_layer, holds_diagnostics_state(&root181));
  return a == 0 && b == 0 ? 0 : -1;
}

void tr_free_param(TR_param *param) {
  while (param) {
    TR_param *next = param->next;
    delete param;
    param = next;
  }
}

void tr_free_obj(TR_object *obj) {
  while (obj) {
    TR_object *next = obj->next;
    tr_free_obj(obj->next_layer);
    tr_free_param(obj->first_param);
    delete obj;
    obj = next;
  }
}

namespace {
void clear_root(TR_object *r) {
  tr_free_obj(r->next_layer);
  tr_free_obj(r->next);
  tr_free_param(r->first_param);
  *r = TR_object{};
}
}  // namespace

void reset_object_trees() {
  model_shape_changed();
  clear_root(&root);
  clear_root(&root181);
  for (const LibKey &k : kLibKeys) std::memset(k.buffer, 0, kLibBufSize);
}

int load_param_file(int pass, const char *path, TR_object *obj) {
  model_shape_changed();
  loaded_models.pass = pass;
  std::string text;
  std::vector<int> lines;
  if (!parse_model_file(pass, path, text, lines)) return -1;
  TreeBuilder built(obj, lines);
  // The text parsed once already; only memory running out fails here.
  const bool streamed = xml_stream_string(text.c_str(), TreeBuilder::on_event, &built);
  std::string().swap(text);
  if (!built.found_root()) {
    LOG(1, "Find OBJ node in the j=%d [j=0(tr098) j=1(tr181)] xml tree fail\n", pass);
    return -1;
  }
  if (!streamed || built.tree_result() != 0) {
    LOG(1, "build object structure failed j=%d [j=0(tr098) j=1(tr181)]\n", pass);
    return -1;
  }
  if (get_dev_func_name(built) != 0) return -1;
  if (init_multi_obj(obj) != 0) {
    LOG(1, "init multi object fail!j=%d [j=0(tr098) j=1(tr181)]\n", pass);
    return -1;
  }
  return 0;
}

// A record whose parameter the trees lack (an instance deleted by the device
// while the agent was down, a model that changed) is dropped with a log line.
int apply_stored_attributes() {
  if (init_attr() == -1) {
    LOG(1, "initial attr_conf file failed\n");
    return -1;
  }
  if (check_attr_file() != 0) return -1;
  int count = 0;
  TR_param_attr *raw = nullptr;
  if (read_attr_conf(kAttrReadRecords, &count, &raw) != 0) {
    LOG(1, "Can not read the config file\n");
    return -1;
  }
  AttrRecords records(raw);
  size_t kept = 0;
  for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
    TR_param_attr &rec = records[i];
    const size_t len = std::strlen(rec.name);
    // A record names a parameter; an object path would give an object node.
    void *found = (len > 0 && rec.name[len - 1] != '.') ? param_search(rec.name) : nullptr;
    if (!found) {
      LOG(1, "stored attributes of %s dropped: no such parameter\n", rec.name);
      continue;
    }
    TR_param *param = static_cast<TR_param *>(found);
    param->noti = rec.notification;
    set_interned(param->access_list, std::string_view(rec.access_list, strnlen(rec.access_list, sizeof rec.access_list)));
    if (kept != i) records[kept] = rec;
    ++kept;
  }
  if (kept != static_cast<size_t>(count) && rewrite_attr_conf(static_cast<int>(kept), records.get()) != 0) {
    // The tree is right; the file keeps the stale records until the next write.
    LOG(1, "attri.conf could not be rewritten without the dropped records\n");
  }
  return 0;
}

int init_object_tree() {
  for (int pass = 0; pass < 2; ++pass) {
    char path[101] = {};
    std::memcpy(path, &agent_paths.param_conf_path[100 * static_cast<size_t>(pass)], 100);
    TR_object *obj = pass == 0 ? &root : &root181;
    if (load_param_file(pass, path, obj) != 0) return -1;
  }
  return apply_stored_attributes();
}
