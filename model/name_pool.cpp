#include "model/name_pool.h"

#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

namespace {
struct Hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// pool_mutex guards pool and pool_bytes. Never destroyed: a thread may still
// read a tree while the process exits. A node-based set keeps each string's
// characters where they are however the set grows.
std::mutex &pool_mutex = *new std::mutex;
std::unordered_set<std::string, Hash, std::equal_to<>> &pool =
    *new std::unordered_set<std::string, Hash, std::equal_to<>>;
size_t pool_bytes = 0;
}  // namespace

const char *intern_name(std::string_view text) {
  std::lock_guard<std::mutex> l(pool_mutex);
  if (auto it = pool.find(text); it != pool.end()) return it->c_str();
  try {
    auto [it, added] = pool.emplace(text);
    static_cast<void>(added);
    pool_bytes += it->size() + 1;
    return it->c_str();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

size_t interned_count() {
  std::lock_guard<std::mutex> l(pool_mutex);
  return pool.size();
}

size_t interned_bytes() {
  std::lock_guard<std::mutex> l(pool_mutex);
  return pool_bytes;
}
