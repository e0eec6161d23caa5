// Interned strings: one pointer per distinct text, for the life of the process.
#include <deque>
#include <shared_mutex>
#include <string_view>
#include <unordered_set>

#include "internal.h"

namespace {

struct StringTable {
  std::shared_mutex mutex;
  std::deque<std::string> storage;  // never moves its elements, so c_str() stays valid
  std::unordered_set<std::string_view> index;
};

// Function-local and never destroyed: other libraries may make AtStrings during their static
// initialisation (before ours would have run) or keep them past our static destruction.
StringTable& table() {
  static StringTable* t = new StringTable;
  return *t;
}

}  // namespace

extern "C" AI_API const char* AiCreateAtStringData_private(const char* str) {
  if (str == nullptr) return nullptr;
  StringTable& t = table();
  const std::string_view text(str);
  {
    std::shared_lock lock(t.mutex);
    auto it = t.index.find(text);
    if (it != t.index.end()) return it->data();
  }
  std::unique_lock lock(t.mutex);
  auto it = t.index.find(text);
  if (it != t.index.end()) return it->data();
  const std::string& stored = t.storage.emplace_back(text);
  t.index.insert(std::string_view(stored));
  return stored.c_str();
}
