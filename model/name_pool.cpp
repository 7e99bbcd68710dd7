#include "model/name_pool.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {

// Texts are packed one after another into blocks that are never freed or
// moved, and found again through an open-addressing table of pointers into
// them: a text costs its characters and a slot, not a heap node and a string
// object of its own (the full models hold some ten thousand texts).
constexpr size_t kBlockSize = size_t{16} * 1024;

class Pool {
 public:
  const char *intern(std::string_view text) {
    if (slots_.empty() && !grow()) return nullptr;
    size_t i = find_slot(slots_, text);
    if (slots_[i]) return slots_[i];
    // Growing first keeps at least a third of the table empty, so probes stay short.
    if ((count_ + 1) * 3 > slots_.size() * 2) {
      if (!grow()) return nullptr;
      i = find_slot(slots_, text);
    }
    char *copy = store(text);
    if (!copy) return nullptr;
    slots_[i] = copy;
    ++count_;
    bytes_ += text.size() + 1;
    return copy;
  }
  size_t count() const { return count_; }
  size_t bytes() const { return bytes_; }

 private:
  static size_t hash(std::string_view s) { return std::hash<std::string_view>{}(s); }
  // The slot holding `text`, else the empty slot where it belongs.
  static size_t find_slot(const std::vector<const char *> &slots, std::string_view text) {
    const size_t mask = slots.size() - 1;
    size_t i = hash(text) & mask;
    while (slots[i] && std::string_view(slots[i]) != text) i = (i + 1) & mask;
    return i;
  }
  bool grow() {
    try {
      std::vector<const char *> bigger(slots_.empty() ? 1024 : slots_.size() * 2, nullptr);
      for (const char *s : slots_)
        if (s) bigger[find_slot(bigger, s)] = s;
      slots_.swap(bigger);
      return true;
    } catch (const std::bad_alloc &) {
      return false;
    }
  }
  char *store(std::string_view text) {
    const size_t need = text.size() + 1;
    if (blocks_.empty() || used_ + need > kBlockSize) {
      // Texts are bounded far below a block; a larger one gets a block of its own.
      const size_t size = need > kBlockSize ? need : kBlockSize;
      std::unique_ptr<char[]> block(new (std::nothrow) char[size]);
      if (!block) return nullptr;
      try {
        blocks_.push_back(std::move(block));
      } catch (const std::bad_alloc &) {
        return nullptr;
      }
      used_ = 0;
    }
    char *copy = blocks_.back().get() + used_;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    used_ += need;
    return copy;
  }

  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0;  // bytes taken in the last block
  std::vector<const char *> slots_;
  size_t count_ = 0;
  size_t bytes_ = 0;
};

// The pool of the trees' names, one record: `mutex` guards `pool`. Never
// destroyed: a thread may still read a tree while the process exits.
struct Names {
  std::mutex mutex;
  Pool pool;
};
Names &g_names = *new Names;
}  // namespace

const char *intern_name(std::string_view text) {
  std::lock_guard<std::mutex> l(g_names.mutex);
  return g_names.pool.intern(text);
}

size_t interned_count() {
  std::lock_guard<std::mutex> l(g_names.mutex);
  return g_names.pool.count();
}

size_t interned_bytes() {
  std::lock_guard<std::mutex> l(g_names.mutex);
  return g_names.pool.bytes();
}
