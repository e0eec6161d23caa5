#include "bridge/python_api.h"

#include <atomic>
#include <cstring>
#include <memory>

#if defined(_WIN32)
#include <windows.h>

#include <cwchar>
#else
#include <dlfcn.h>
#include <link.h>
#endif

namespace orvend::bridge {
namespace {

#if defined(_WIN32)

// The stable-ABI library python3.dll forwards to the versioned one; a host may have loaded
// either. GetModuleHandle finds only what is loaded already, and loads nothing.
void* open_interpreter() {
  if (HMODULE module = GetModuleHandleW(L"python3.dll")) return module;
  for (int minor = 9; minor < 100; ++minor) {
    wchar_t name[16];
    std::swprintf(name, sizeof name / sizeof name[0], L"python3%d.dll", minor);
    if (HMODULE module = GetModuleHandleW(name)) return module;
  }
  return nullptr;
}

// GetModuleHandle took no reference: nothing to give back.
void close_interpreter(void*) {}

void* find_symbol(void* library, const char* name) {
  const FARPROC symbol = GetProcAddress(static_cast<HMODULE>(library), name);
  void* address = nullptr;
  static_assert(sizeof symbol == sizeof address, "code and data pointers differ in size");
  std::memcpy(&address, &symbol, sizeof address);
  return address;
}

#else

// The name of an already-loaded libpython3.*, found among the process's loaded objects.
int match_libpython(dl_phdr_info* info, size_t, void* out) {
  const char* path = info->dlpi_name;
  if (path == nullptr) return 0;
  const char* slash = std::strrchr(path, '/');
  const char* base = slash != nullptr ? slash + 1 : path;
  if (std::strncmp(base, "libpython3.", 11) != 0) return 0;
  *static_cast<const char**>(out) = path;
  return 1;
}

// The global namespace first (the program and what it loaded globally): a host that links
// Python, or loaded it globally, has it there. Otherwise a libpython3.* that the host loaded
// locally, opened without loading anything new. Handles that served are never closed: the
// functions found through them stay in use.
void* open_interpreter() {
  void* global = dlopen(nullptr, RTLD_LAZY);
  if (global != nullptr && dlsym(global, "Py_IsInitialized") != nullptr) return global;
  if (global != nullptr) dlclose(global);
  const char* path = nullptr;
  dl_iterate_phdr(match_libpython, &path);
  return path != nullptr ? dlopen(path, RTLD_LAZY | RTLD_NOLOAD) : nullptr;
}

void close_interpreter(void* library) { dlclose(library); }

void* find_symbol(void* library, const char* name) { return dlsym(library, name); }

#endif

// Fills every function of `api` from `library`; false if any is missing.
bool resolve(void* library, PythonApi& api) {
  bool complete = true;
  auto take = [&](auto& function, const char* name) {
    void* symbol = find_symbol(library, name);
    static_assert(sizeof function == sizeof symbol, "code and data pointers differ in size");
    std::memcpy(&function, &symbol, sizeof function);
    complete = complete && symbol != nullptr;
  };
#define ORVEND_PYTHON_FUNCTION(name) take(api.name, #name);
#include "bridge/python_functions.inc"
#undef ORVEND_PYTHON_FUNCTION
  return complete;
}

// Set once, by the first call that finds a complete interpreter library; never changed after.
std::atomic<const PythonApi*> g_api{nullptr};

}  // namespace

const PythonApi* python_api() noexcept {
  if (const PythonApi* api = g_api.load(std::memory_order_acquire)) return api;
  void* library = open_interpreter();
  if (library == nullptr) return nullptr;
  auto found = std::make_unique<PythonApi>();
  if (!resolve(library, *found)) {
    close_interpreter(library);
    return nullptr;
  }
  // Threads that look at the same moment find the same functions; the first one's copy is kept.
  const PythonApi* expected = nullptr;
  if (g_api.compare_exchange_strong(expected, found.get(), std::memory_order_acq_rel)) {
    return found.release();
  }
  return expected;
}

}  // namespace orvend::bridge
