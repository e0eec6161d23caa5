// Plug-in loading: open each shared library on the search path and register its node types.
#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "internal.h"

namespace standin {
namespace {

namespace fs = std::filesystem;
using detail::NodeType;

struct Registry {
  std::mutex load_mutex;  // one load at a time; not held while looking types up
  std::mutex mutex;       // guards types and files
  std::map<std::string, std::unique_ptr<NodeType>> types;
  std::set<std::string> files;  // libraries whose NodeLoader has been run
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

#if defined(_WIN32)
constexpr char kPathSeparator = ';';
#else
constexpr char kPathSeparator = ':';
#endif

bool is_library(const fs::path& file) {
  const std::string ext = file.extension().string();
  return ext == ".so" || ext == ".dylib" || ext == ".dll";
}

std::vector<fs::path> libraries_in(const std::string& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    detail::log(LogLevel::Warning, "[plugins] cannot read plug-in folder %s: %s", folder.c_str(),
                ec.message().c_str());
    return found;
  }
  for (const fs::directory_entry& entry : it) {
    if (entry.is_regular_file(ec) && is_library(entry.path())) found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  return found;
}

using NodeLoaderFn = bool (*)(int, AtNodeLib*);

// Registers every node type the library's NodeLoader describes; returns how many.
int load_library(const fs::path& file) {
  Registry& reg = registry();
  std::error_code ec;
  std::string key = fs::weakly_canonical(file, ec).string();
  if (ec) key = file.string();
  {
    std::lock_guard lock(reg.mutex);
    if (reg.files.count(key) != 0) return 0;
  }

  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    detail::log(LogLevel::Warning, "[plugins] skipping %s: cannot open it (%s)", file.c_str(),
                why != nullptr ? why : "unknown error");
    return 0;
  }
  void* symbol = dlsym(handle, "NodeLoader");
  if (symbol == nullptr) {
    detail::log(LogLevel::Warning, "[plugins] skipping %s: no NodeLoader", file.c_str());
    dlclose(handle);
    return 0;
  }
  NodeLoaderFn loader;
  std::memcpy(&loader, &symbol, sizeof loader);
  {
    std::lock_guard lock(reg.mutex);
    reg.files.insert(key);
  }

  int registered = 0;
  for (int i = 0; i < 10000; ++i) {
    AtNodeLib lib{};
    if (!loader(i, &lib)) break;
    if (lib.name == nullptr || lib.name[0] == '\0' || lib.methods == nullptr) {
      detail::log(LogLevel::Warning, "[plugins] %s: node %d has no name or no methods, skipped",
                  file.c_str(), i);
      continue;
    }
    auto type = std::make_unique<NodeType>();
    type->lib = lib;
    type->methods = static_cast<const AtNodeMethods*>(lib.methods);
    const AtCommonMethods* common = type->methods->cmethods;
    if (common != nullptr && common->PluginInitialize != nullptr) {
      void* plugin_data = nullptr;
      if (!common->PluginInitialize(&plugin_data)) {
        detail::log(LogLevel::Warning, "[plugins] %s: node %s failed to initialise, skipped",
                    file.c_str(), lib.name);
        continue;
      }
    }
    std::lock_guard lock(reg.mutex);
    if (reg.types.count(lib.name) != 0) {
      detail::log(LogLevel::Warning, "[plugins] %s: node type %s exists already, skipped",
                  file.c_str(), lib.name);
      continue;
    }
    reg.types.emplace(lib.name, std::move(type));
    ++registered;
  }
  detail::log(LogLevel::Info, "[plugins] loaded %s (%d node types)", file.c_str(), registered);
  return registered;
}

}  // namespace

int load_plugins(const std::string& search_path) {
  std::lock_guard load_lock(registry().load_mutex);
  int registered = 0;
  size_t start = 0;
  while (start <= search_path.size()) {
    size_t end = search_path.find(kPathSeparator, start);
    if (end == std::string::npos) end = search_path.size();
    const std::string folder = search_path.substr(start, end - start);
    if (!folder.empty()) {
      for (const fs::path& file : libraries_in(folder)) registered += load_library(file);
    }
    start = end + 1;
  }
  return registered;
}

const AtNodeLib* node_type(const std::string& type_name) {
  const NodeType* type = detail::find_node_type(type_name);
  return type != nullptr ? &type->lib : nullptr;
}

namespace detail {
const NodeType* find_node_type(const std::string& name) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto it = reg.types.find(name);
  return it != reg.types.end() ? it->second.get() : nullptr;
}
}  // namespace detail

}  // namespace standin
