// Path search and object instances over the parameter trees.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/global_res.h"
#include "core/logger.h"
#include "model/TRF_param.h"
#include "model/param_attri.h"

namespace {
constexpr LogSite kLogSite{"TRF_param", 6};

// Dot-separated names of a path, empty names skipped.
class NameCursor {
 public:
  // The cursor keeps only a view into the caller's text, so the path must outlive it and every
  // name it hands out.
  explicit NameCursor(std::string_view path) : rest_(path) {}
  bool next(std::string_view &out) {
    while (!rest_.empty() && rest_.front() == '.') rest_.remove_prefix(1);
    if (rest_.empty()) return false;
    const size_t dot = rest_.find('.');
    out = rest_.substr(0, dot);
    // The rest keeps its leading dot, which the next call strips. After "Device" is taken from
    // "Device.IP.", the rest is ".IP.".
    rest_ = dot == std::string_view::npos ? std::string_view{} : rest_.substr(dot);
    return true;
  }

 private:
  std::string_view rest_;
};

// Compares whole names, so "Device" does not match "DeviceInfo". The field must be NUL-terminated.
bool name_is(const char *field, std::string_view name) {
  return std::string_view(field) == name;
}

TR_param *find_param(TR_object *obj, std::string_view name) {
  for (TR_param *p = obj->first_param; p; p = p->next)
    if (name_is(p->name, name)) return p;
  return nullptr;
}

}  // namespace

void *param_search(const char *path) {
  if (!path) return &root;
  const size_t len = strnlen(path, kMaxPathChars + 1);
  if (len > static_cast<size_t>(kMaxPathChars)) return nullptr;
  const std::string_view p(path, len);

  NameCursor cursor(p);
  std::string_view first;
  if (!cursor.next(first)) {
    LOG(1, "Find params failed!\n");
    return nullptr;
  }
  TR_object *current = nullptr;
  if (first == "InternetGatewayDevice") {
    current = &root;
  } else if (first == "Device") {
    current = &root181;
  } else {
    const std::string shown(first);
    LOG(1, "tr098 tr181 Device is not match  string=%s\n", shown.c_str());
    return nullptr;
  }

  if (p.front() == '.' || p.find("..", 1) != std::string_view::npos) {
    LOG(1, "wrong parameter path\n");
    return nullptr;
  }
  int dots = 0;
  for (size_t i = 1; i < p.size(); ++i)
    if (p[i] == '.') ++dots;
  const bool is_object = p.back() == '.';

  if (dots == 0) return nullptr;
  if (dots == 1) {
    if (is_object) return current;
    TR_param *param = find_param(current, p.substr(p.find('.') + 1));
    if (!param) LOG(1, "parameter in full is not found\n");
    return param;
  }

  for (int level = 0; level < dots - 1; ++level) {
    std::string_view name;
    if (!cursor.next(name)) {
      LOG(1, "Find params failed!\n");
      return nullptr;
    }
    TR_object *match = nullptr;
    if (name != "0") {
      for (TR_object *c = current->next_layer; c; c = c->next) {
        if (name_is(c->name, name)) {
          match = c;
          break;
        }
      }
    }
    if (!match) {
      LOG(1, "layer search parameter path error\n");
      return nullptr;
    }
    LOG(kLogPerName, "string:%s\n", match->name);
    current = match;
    if (!current->next_layer && level + 1 < dots - 1) {
      LOG(1, "layer search parameter path error\n");
      return nullptr;
    }
  }

  if (is_object) {
    LOG(kLogPerName, "object search success\n");
    return current;
  }
  std::string_view last;
  if (!cursor.next(last)) {
    LOG(1, "Find params failed!\n");
    return nullptr;
  }
  TR_param *param = find_param(current, last);
  if (!param) {
    LOG(1, "parameter in full path is not found\n");
    return nullptr;
  }
  LOG(kLogPerName, "parameter search success: %s\n", param->name);
  return param;
}

// Deep-copies source into copy, which the caller has allocated, under parent. Only the outermost
// call passes an instance number; the recursive ones pass 0 and inherit it through locate. On -1
// the partial copy stays linked to copy, and the caller must free it.
int add_sub_object(TR_object *source, TR_object *copy, TR_object *parent, int instance) {
  if (!source) return 0;
  int result = 0;
  *copy = *source;
  // The plain assignment also copied the source's links. They are reset so that the copy never
  // points into the source's own lists.
  copy->parent = parent;
  copy->next = nullptr;
  copy->next_layer = nullptr;
  copy->first_param = nullptr;
  std::memcpy(copy->locate, parent->locate, sizeof copy->locate);
  if (instance != 0) {
    LOG(4, "Instance number is %d\n", instance);
    // The number goes into the first free slot after the parent's: a parent with 2, 1, 0 and
    // instance 3 gives 2, 1, 3. Zero marks a free slot, so an instance number can't be 0.
    for (int32_t &slot : copy->locate) {
      if (slot == 0) {
        slot = instance;
        break;
      }
    }
  }

  for (TR_param *p = source->first_param; p; p = p->next) {
    TR_param *n = new (std::nothrow) TR_param(*p);
    if (!n) {
      LOG(1, "malloc memory param_tmp fail!\n");
      result = -1;
      continue;
    }
    n->next = nullptr;
    n->parent = copy;
    if (!copy->first_param) {
      copy->first_param = n;
    } else {
      // Later parameters go in right behind the first, so the head stays while the others are
      // reversed: a, b, c, d becomes a, d, c, b.
      n->next = copy->first_param->next;
      copy->first_param->next = n;
    }
  }

  // A template's siblings are the existing instances: never copied.
  if (source->name[0] != '0' && source->next) {
    TR_object *n = new (std::nothrow) TR_object();
    if (!n) {
      LOG(1, "malloc memory obj_tmp fail!\n");
      result = -1;
    } else {
      copy->next = n;
      if (add_sub_object(source->next, n, parent, 0) != 0) {
        LOG(1, "add sub object fail!\n");
        result = -1;
      }
    }
  }
  if (source->next_layer) {
    TR_object *n = new (std::nothrow) TR_object();
    if (!n) {
      LOG(1, "malloc memory trobj_tmp fail!\n");
      return -1;
    }
    copy->next_layer = n;
    // The copy is the parent here, so children take over a locate that already holds the new
    // instance number.
    if (add_sub_object(source->next_layer, n, copy, 0) != 0) {
      LOG(1, "add sub object fail!\n");
      return -1;
    }
  }
  return result;
}

int add_object_tree(int instance, TR_object *table) {
  model_shape_changed();
  TR_object *obj = new (std::nothrow) TR_object();
  if (!obj) {
    LOG(1, "malloc memory obj_tmp fail!\n");
    return -1;
  }
  if (instance <= 0) {
    // 0 would shadow the template and negative numbers cannot name a path.
    LOG(1, "invalid instance number:%d!\n", instance);
    delete obj;
    return -1;
  }
  TR_object *tmpl = table->next_layer;
  if (!tmpl || tmpl->name[0] != '0') {
    LOG(1, "config file fault first name is '0'!\n");
    delete obj;
    return -1;
  }
  TR_object *last = tmpl;
  for (TR_object *c = tmpl->next; c; c = c->next) {
    if (std::atoi(c->name) == instance) {
      LOG(1, "This instance number is eixst in tree:%d!\n", instance);
      delete obj;
      return -1;
    }
    last = c;
  }
  last->next = obj;
  if (add_sub_object(tmpl, obj, table, instance) != 0) {
    LOG(1, "call add sub object fail!\n");
    last->next = nullptr;
    tr_free_obj(obj->next_layer);
    tr_free_param(obj->first_param);
    delete obj;
    return -1;
  }
  std::snprintf(obj->name, sizeof obj->name, "%d", instance);
  return 0;
}

void del_object(TR_object *table, TR_object *instance) {
  if (!table || !instance) return;
  model_shape_changed();
  TR_object *prev = table->next_layer;
  while (prev && prev->next != instance) prev = prev->next;
  if (!prev) {
    // Not one of the table's instances: leave the tree as it is.
    LOG(1, "object %s is not an instance of %s\n", instance->name, table->name);
    return;
  }
  tr_free_obj(instance->next_layer);
  prev->next = instance->next;
  LOG(4, "have deleted object!\n");
  tr_free_param(instance->first_param);
  delete instance;
}

int del_attri_conf(const char *path, TR_object * /*instance*/) {
  LOG(4, "delete object path is :%s\n", path);
  int count = 0;
  TR_param_attr *raw = nullptr;
  if (read_attr_conf(kAttrReadRecords, &count, &raw) != 0) {
    LOG(1, "Can not read attri.conf\n");
    count = 0;
    raw = nullptr;
  }
  AttrRecords records(raw);
  const size_t plen = std::strlen(path);
  std::vector<bool> marked(static_cast<size_t>(count), false);
  int removed = 0;
  for (size_t i = 0; i < marked.size(); ++i) {
    LOG(4, "sub_path:%s\n", records[i].name);
    if (std::strncmp(records[i].name, path, plen) == 0) {
      marked[i] = true;
      ++removed;
    }
  }
  if (removed == 0) {
    LOG(4, "doesn't have any this object parameter ,so doesn't need delete any path in attr.conf!\n");
    return 0;
  }
  std::string contents;
  try {
    std::vector<TR_param_attr> kept;
    kept.reserve(static_cast<size_t>(count - removed));
    for (size_t i = 0; i < marked.size(); ++i) {
      if (marked[i]) continue;
      kept.push_back(records[i]);
      LOG(3, "after delete attribute path :%s\n", records[i].name);
    }
    contents = attr_file_bytes(static_cast<int32_t>(kept.size()), kept.data());
  } catch (const std::bad_alloc &) {
    LOG(1, "doesn't have enough memory foe malloc!\n");
    return -1;
  }
  return replace_attr_file(contents.data(), contents.size());
}

namespace {
// `prefix` is the length of the object's own path ("Device.X.1." and the like).
void add_name_totals(const TR_object *obj, size_t prefix, size_t &names, size_t &bytes) {
  for (const TR_param *p = obj->first_param; p; p = p->next) {
    ++names;
    bytes += prefix + std::strlen(p->name);
  }
  for (const TR_object *c = obj->next_layer; c; c = c->next)
    add_name_totals(c, prefix + std::strlen(c->name) + 1, names, bytes);
}
}  // namespace

namespace {
// The totals of the trees as they were when last counted; tree_lock.
struct NameTotals {
  bool stale = true;
  size_t names = 0;
  size_t bytes = 0;
};
NameTotals g_totals;
}  // namespace

void model_shape_changed() { g_totals.stale = true; }

// Points chain_ and ends_ at the objects of `object_path` (a path ending
// with '.', no empty name in it), keeping those it shares with prefix_.
// False when a name on the way names nothing (param_search then tells why).
bool ParamLookup::walk_from_shared(std::string_view object_path) {
  size_t shared = 0;  // names shared whole, each with its '.'
  const size_t limit = std::min(object_path.size(), prefix_.size());
  size_t same = 0;
  while (same < limit && object_path[same] == prefix_[same]) ++same;
  while (shared < ends_.size() && ends_[shared] < same) ++shared;
  chain_.resize(shared);
  ends_.resize(shared);
  prefix_.assign(object_path);
  size_t from = shared == 0 ? 0 : ends_.back() + 1;
  while (from < object_path.size()) {
    const size_t dot = object_path.find('.', from);
    const std::string_view name = object_path.substr(from, dot - from);
    TR_object *match = nullptr;
    if (chain_.empty()) {
      if (name == "InternetGatewayDevice") match = &root;
      else if (name == "Device") match = &root181;
    } else if (name != "0") {
      for (TR_object *c = chain_.back()->next_layer; c; c = c->next)
        if (name_is(c->name, name)) {
          match = c;
          break;
        }
    }
    if (!match) {
      chain_.clear();
      ends_.clear();
      prefix_.clear();
      return false;
    }
    chain_.push_back(match);
    ends_.push_back(dot);
    from = dot + 1;
  }
  return true;
}

TR_param *ParamLookup::find(const char *path) {
  const size_t len = strnlen(path, kMaxPathChars + 1);
  const std::string_view p(path, len);
  const size_t dot = p.rfind('.');
  // Paths param_search refuses or that name an object go to it as they are.
  // An object path equal to prefix_ passed the checks when it was walked.
  const bool refused = len > static_cast<size_t>(kMaxPathChars) || dot == std::string_view::npos || dot + 1 == len ||
                       p.front() == '.';
  const std::string_view object_path = refused ? std::string_view() : p.substr(0, dot + 1);
  const bool same_object = !refused && !chain_.empty() && object_path == prefix_;
  if (refused || (!same_object && object_path.find("..") != std::string_view::npos))
    return static_cast<TR_param *>(param_search(path));
  const std::string_view name = p.substr(dot + 1);
  TR_param *hit = nullptr;
  if (same_object) {
    if (last_ && last_->next && name_is(last_->next->name, name)) hit = last_->next;
    else hit = find_param(chain_.back(), name);
  } else {
    last_ = nullptr;  // of another object
    if (walk_from_shared(object_path)) hit = find_param(chain_.back(), name);
  }
  if (!hit) return static_cast<TR_param *>(param_search(path));
  LOG(kLogPerName, "parameter search success: %s\n", hit->name);
  last_ = hit;
  return hit;
}

void model_name_totals(size_t &names, size_t &path_bytes) {
  if (g_totals.stale) {
    g_totals.names = 0;
    g_totals.bytes = 0;
    for (const TR_object *r : {&root, &root181})
      if (r->name[0] != '\0') add_name_totals(r, std::strlen(r->name) + 1, g_totals.names, g_totals.bytes);
    g_totals.stale = false;
  }
  names = g_totals.names;
  path_bytes = g_totals.bytes;
}
