// Plug-in loading: open each shared library on the search path and register its node types.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "internal.h"

// After the stand-in's headers: <windows.h> defines macros such as RGB.
#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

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

#if defined(_WIN32)
// The system's text for an error code, on one line; "%1" (the file) replaced by `file`.
std::string system_message(DWORD code, const std::string& file) {
  char* text = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = n != 0 ? std::string(text, n) : "error " + std::to_string(code);
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  for (size_t at; (at = message.find("%1")) != std::string::npos;) message.replace(at, 2, file);
  return message;
}

// The DLLs that `file` imports directly and that the loader cannot find. Windows only says that
// "the specified module" is missing; this names it. Empty when the imports cannot be read.
std::vector<std::string> missing_imports(const fs::path& file) {
  std::vector<std::string> missing;
  // Mapped as an image without running or resolving anything, so RVAs are offsets from the base.
  HMODULE image = LoadLibraryExW(file.wstring().c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  if (image == nullptr) return missing;
  const auto* base = reinterpret_cast<const unsigned char*>(image);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (dir.VirtualAddress != 0) {
    for (const auto* entry =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
         entry->Name != 0; ++entry) {
      const char* name = reinterpret_cast<const char*>(base + entry->Name);
      if (GetModuleHandleA(name) != nullptr) continue;
      HMODULE found = LoadLibraryExA(name, nullptr, LOAD_LIBRARY_AS_DATAFILE);
      if (found != nullptr) {
        FreeLibrary(found);
      } else {
        missing.emplace_back(name);
      }
    }
  }
  FreeLibrary(image);
  return missing;
}

// Opens the library with all its imports resolved; null with the reason in `why` on failure.
void* open_library(const fs::path& file, std::string& why) {
  // No error dialog box for a DLL that cannot be loaded; the log says why.
  const UINT previous_mode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE handle = LoadLibraryW(file.wstring().c_str());
  const DWORD code = GetLastError();
  SetErrorMode(previous_mode);
  if (handle != nullptr) return reinterpret_cast<void*>(handle);
  why = system_message(code, file.filename().string());
  if (code == ERROR_MOD_NOT_FOUND) {
    std::error_code ec;
    if (!fs::exists(file, ec)) {
      why += " (the file does not exist)";
    } else {
      const std::vector<std::string> missing = missing_imports(file);
      std::string names;
      for (const std::string& name : missing) names += (names.empty() ? "" : ", ") + name;
      why += missing.empty() ? " (a DLL that one of its dependencies needs was not found)"
                             : " (it needs " + names + ", which was not found)";
    }
  }
  return nullptr;
}

void* find_symbol(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void close_library(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }
#else
void* open_library(const fs::path& file, std::string& why) {
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = dlerror();
    why = error != nullptr ? error : "unknown error";
  }
  return handle;
}

void* find_symbol(void* library, const char* name) { return dlsym(library, name); }

void close_library(void* library) { dlclose(library); }
#endif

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

  const std::string shown = file.string();
  std::string why;
  void* handle = open_library(file, why);
  if (handle == nullptr) {
    detail::log(LogLevel::Warning, "[plugins] skipping %s: cannot open it (%s)", shown.c_str(),
                why.c_str());
    return 0;
  }
  void* symbol = find_symbol(handle, "NodeLoader");
  if (symbol == nullptr) {
    detail::log(LogLevel::Warning, "[plugins] skipping %s: no NodeLoader", shown.c_str());
    close_library(handle);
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
                  shown.c_str(), i);
      continue;
    }
    // A type declared by two files: which one a renderer would take is not defined, so it is
    // an error naming both, and the first file's type stays.
    if (const NodeType* first = detail::find_node_type(lib.name)) {
      detail::log(LogLevel::Error,
                  "[plugins] node type %s is declared by two plug-in files, %s and %s; the "
                  "second is not registered",
                  lib.name, first->file.c_str(), shown.c_str());
      continue;
    }
    auto type = std::make_unique<NodeType>();
    type->lib = lib;
    type->file = shown;
    type->methods = static_cast<const AtNodeMethods*>(lib.methods);
    const AtCommonMethods* common = type->methods->cmethods;
    if (common != nullptr && common->PluginInitialize != nullptr) {
      void* plugin_data = nullptr;
      if (!common->PluginInitialize(&plugin_data)) {
        detail::log(LogLevel::Warning, "[plugins] %s: node %s failed to initialise, skipped",
                    shown.c_str(), lib.name);
        continue;
      }
    }
    std::lock_guard lock(reg.mutex);
    reg.types.emplace(lib.name, std::move(type));  // loads are serialised: the name is free
    ++registered;
  }
  detail::log(LogLevel::Info, "[plugins] loaded %s (%d node types)", shown.c_str(), registered);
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

// Node entries of plug-in types (the stand-in's built-in types have none).
AI_API const AtNodeEntry* AiNodeEntryLookUp(const AtString name) {
  if (name.c_str() == nullptr) return nullptr;
  const standin::detail::NodeType* type = standin::detail::find_node_type(name.c_str());
  return type != nullptr ? &type->entry : nullptr;
}

AI_API const char* AiNodeEntryGetName(const AtNodeEntry* nentry) {
  return nentry != nullptr ? nentry->type->lib.name : nullptr;
}

AI_API const char* AiNodeEntryGetFilename(const AtNodeEntry* nentry) {
  return nentry != nullptr ? nentry->type->file.c_str() : nullptr;
}
