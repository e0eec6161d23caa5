#include "bridge/python_api.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <windows.h>

#else
#include <dlfcn.h>
#include <link.h>
#endif

namespace orvend::bridge {
namespace {

// A function pointer as a data pointer or back, by copying its bytes (the two are the same size
// on every platform the plug-in is built for).
template <typename To, typename From>
To same_bits(const From& from) {
  static_assert(sizeof(To) == sizeof(From), "code and data pointers differ in size");
  To to;
  const auto* bytes = reinterpret_cast<const unsigned char*>(&from);
  std::copy(bytes, bytes + sizeof from, reinterpret_cast<unsigned char*>(&to));
  return to;
}

#if defined(_WIN32)

// A function of a loaded module, read from the module's export table instead of asked of
// GetProcAddress: a forwarder ("python39.Py_DecRef", as every export of python3.dll is) is
// followed only into a module that is loaded already, so finding a function never makes the
// loader load a library. Null when the module has no such export, or forwards it to a module
// that is not loaded.
void* find_export(HMODULE module, const char* name, int forwards_left);

// A forwarder "target.function": the function of the loaded module "target.dll". Forwards by
// ordinal ("target.#12") are not followed.
void* follow_forwarder(const char* forwarder, int forwards_left) {
  const char* dot = std::strrchr(forwarder, '.');
  if (dot == nullptr || dot == forwarder || dot[1] == '\0' || dot[1] == '#') return nullptr;
  const std::string target =
      std::string(forwarder, static_cast<std::size_t>(dot - forwarder)) + ".dll";
  const HMODULE loaded = GetModuleHandleA(target.c_str());
  if (loaded == nullptr || forwards_left == 0) return nullptr;
  return find_export(loaded, dot + 1, forwards_left - 1);
}

void* find_export(HMODULE module, const char* name, int forwards_left) {
  auto* const base = reinterpret_cast<unsigned char*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE) return nullptr;
  if (nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXPORT) return nullptr;
  const IMAGE_DATA_DIRECTORY& directory =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (directory.VirtualAddress == 0 || directory.Size == 0) return nullptr;
  const auto* exports =
      reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + directory.VirtualAddress);
  const auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  const auto* ordinals = reinterpret_cast<const WORD*>(base + exports->AddressOfNameOrdinals);
  const auto* functions = reinterpret_cast<const DWORD*>(base + exports->AddressOfFunctions);
  for (DWORD k = 0; k < exports->NumberOfNames; ++k) {
    if (std::strcmp(reinterpret_cast<const char*>(base + names[k]), name) != 0) continue;
    if (ordinals[k] >= exports->NumberOfFunctions) return nullptr;
    const DWORD address = functions[ordinals[k]];
    // An address inside the export directory is a forwarder's text, not code.
    if (address >= directory.VirtualAddress &&
        address < directory.VirtualAddress + directory.Size) {
      return follow_forwarder(reinterpret_cast<const char*>(base + address), forwards_left);
    }
    return address != 0 ? base + address : nullptr;
  }
  return nullptr;
}

// Forwarders are followed at most this deep.
constexpr int kMaxForwards = 4;

void* find_symbol(void* library, const char* name) {
  return find_export(static_cast<HMODULE>(library), name, kMaxForwards);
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

struct CloseLibrary {
  void operator()(void* library) const { dlclose(library); }
};
using LibraryHandle = std::unique_ptr<void, CloseLibrary>;

// The global namespace first (the program and what it loaded globally): a host that links
// Python, or loaded it globally, has it there. Otherwise a libpython3.* that the host loaded
// locally, opened without loading anything new.
LibraryHandle open_interpreter() {
  LibraryHandle global(dlopen(nullptr, RTLD_LAZY));
  if (global && dlsym(global.get(), "Py_IsInitialized") != nullptr) return global;
  const char* path = nullptr;
  dl_iterate_phdr(match_libpython, &path);
  return LibraryHandle(path != nullptr ? dlopen(path, RTLD_LAZY | RTLD_NOLOAD) : nullptr);
}

void* find_symbol(void* library, const char* name) { return dlsym(library, name); }

#endif

// Fills every function of `api` from `library`; false if any is missing.
bool resolve(void* library, PythonApi& api) {
  bool complete = true;
  auto take = [&](auto& function, const char* name) {
    void* symbol = find_symbol(library, name);
    function = same_bits<std::remove_reference_t<decltype(function)>>(symbol);
    complete = complete && symbol != nullptr;
  };
#define ORVEND_PYTHON_FUNCTION(name) take(api.name, #name);
#include "bridge/python_functions.inc"
#undef ORVEND_PYTHON_FUNCTION
  return complete;
}

#if defined(_WIN32)

// A loaded python3X.dll, newest first, then python3.dll, the stable-ABI library whose exports
// forward to one versioned DLL. Only modules the host loaded are looked at (GetModuleHandle
// loads nothing and takes no reference); a candidate that lacks a function is passed over for
// the next.
bool find_interpreter(PythonApi& api) {
  for (int minor = 99; minor >= 9; --minor) {
    const std::string name = "python3" + std::to_string(minor) + ".dll";
    const HMODULE module = GetModuleHandleA(name.c_str());
    if (module != nullptr && resolve(module, api)) return true;
  }
  const HMODULE stable = GetModuleHandleA("python3.dll");
  return stable != nullptr && resolve(stable, api);
}

// The modules that hold the kept functions stay loaded for as long as the process: a reference
// on each, taken by address (which loads nothing). Every function's module, since a forwarder
// may lead elsewhere than the module it was found through.
void keep_loaded(const PythonApi& api) {
  auto keep = [](const auto& function) {
    const void* address = same_bits<const void*>(function);
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<LPCSTR>(address),
                       &module);
  };
#define ORVEND_PYTHON_FUNCTION(name) keep(api.name);
#include "bridge/python_functions.inc"
#undef ORVEND_PYTHON_FUNCTION
}

// Set once, by the first call that finds a complete interpreter library; never changed after.
std::atomic<const PythonApi*> g_api{nullptr};

const PythonApi* windows_python_api() noexcept {
  if (const PythonApi* api = g_api.load(std::memory_order_acquire)) return api;
  try {
    PythonApi api;
    if (!find_interpreter(api)) return nullptr;
    // Threads that look at the same moment find the same functions; the first one's copy is
    // kept.
    auto found = std::make_unique<PythonApi>(api);
    const PythonApi* expected = nullptr;
    if (g_api.compare_exchange_strong(expected, found.get(), std::memory_order_acq_rel)) {
      keep_loaded(*found);
      return found.release();
    }
    return expected;
  } catch (const std::bad_alloc&) {
    return nullptr;  // out of memory: no interpreter this time, and the next call looks again
  }
}

#else

// A library that supplies some of the functions, by the name the loader knows it by and the
// address it is mapped at: the same name at the same address is the same library, still loaded.
struct FreeText {
  void operator()(char* text) const { std::free(text); }
};
struct Library {
  std::unique_ptr<char, FreeText> name;  // a copy: the loader's own goes with the library
  ElfW(Addr) base;
};

// Functions found, and the libraries that supply them (none for a program that has Python built
// in: the program does not go away).
struct Found {
  PythonApi api{};
  std::vector<Library> libraries;
  const Found* replaced = nullptr;  // kept readable: a use that began before may still read it
};

using Held = std::array<void*, kPythonFunctions>;

void release(Held& held, std::size_t& count) {
  while (count > 0) dlclose(held[--count]);
}

// A reference on each library of `found`, taken by name (RTLD_NOLOAD loads nothing); false,
// with nothing held, when one has been unloaded or is mapped elsewhere now.
bool hold(const Found& found, Held& held, std::size_t& count) {
  for (const Library& library : found.libraries) {
    void* handle = dlopen(library.name.get(), RTLD_NOW | RTLD_NOLOAD);
    link_map* map = nullptr;
    if (handle != nullptr && dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr &&
        map->l_addr == library.base) {
      held[count++] = handle;
      continue;
    }
    if (handle != nullptr) dlclose(handle);
    release(held, count);
    return false;
  }
  return true;
}

// The libraries that supply the functions of `found`, by each function's address.
bool describe(Found& found) {
  const LibraryHandle program(dlopen(nullptr, RTLD_LAZY));
  link_map* program_map = nullptr;
  if (!program || dlinfo(program.get(), RTLD_DI_LINKMAP, &program_map) != 0) return false;
  bool complete = true;
  auto add = [&](const auto& function) {
    Dl_info info{};
    link_map* map = nullptr;
    if (dladdr1(same_bits<const void*>(function), &info, reinterpret_cast<void**>(&map),
                RTLD_DL_LINKMAP) == 0 ||
        map == nullptr) {
      complete = false;
      return;
    }
    if (map == program_map || map->l_name == nullptr || map->l_name[0] == '\0') return;
    for (const Library& known : found.libraries) {
      if (known.base == map->l_addr && std::strcmp(known.name.get(), map->l_name) == 0) return;
    }
    std::unique_ptr<char, FreeText> name(strdup(map->l_name));
    if (!name) throw std::bad_alloc();
    found.libraries.push_back({std::move(name), map->l_addr});
  };
#define ORVEND_PYTHON_FUNCTION(name) add(found.api.name);
#include "bridge/python_functions.inc"
#undef ORVEND_PYTHON_FUNCTION
  return complete;
}

// The interpreter's functions as the process offers them now, their libraries held.
std::unique_ptr<Found> find_and_hold(Held& held, std::size_t& count) {
  const LibraryHandle library = open_interpreter();
  if (!library) return nullptr;
  auto found = std::make_unique<Found>();
  if (!resolve(library.get(), found->api) || !describe(*found) || !hold(*found, held, count)) {
    return nullptr;
  }
  return found;
}

bool same_functions(const Found& a, const Found& b) {
  return std::memcmp(&a.api, &b.api, sizeof a.api) == 0;
}

// Whether the interpreter of `found` is still the one to call: the one the global namespace
// offers, when that offers one. (One that is loaded but not running is what a look-up would find
// again: the caller sees it is not running.)
bool still_current(const Found& found) {
  const LibraryHandle program(dlopen(nullptr, RTLD_LAZY));
  void* global = program ? dlsym(program.get(), "Py_IsInitialized") : nullptr;
  return global == nullptr || global == same_bits<void*>(found.api.Py_IsInitialized);
}

// The functions of the last use, and the records they replaced.
std::atomic<const Found*> g_found{nullptr};

// The functions for a use, their libraries held in `held`.
const PythonApi* linux_python_api(Held& held, std::size_t& count) {
  const Found* current = g_found.load(std::memory_order_acquire);
  if (current != nullptr && hold(*current, held, count)) {
    if (still_current(*current)) return &current->api;
    release(held, count);
  }
  std::unique_ptr<Found> fresh = find_and_hold(held, count);
  if (!fresh) return nullptr;
  // The same functions as before (the same library, found again): the kept record serves.
  if (current != nullptr && same_functions(*fresh, *current)) return &current->api;
  fresh->replaced = current;
  while (!g_found.compare_exchange_weak(current, fresh.get(), std::memory_order_acq_rel)) {
    fresh->replaced = current;
  }
  return &fresh.release()->api;
}

#endif

}  // namespace

#if defined(_WIN32)

PythonUse::PythonUse() noexcept : api_(windows_python_api()) {}

// The modules stay loaded for as long as the process: nothing to give back.
PythonUse::~PythonUse() = default;

#else

PythonUse::PythonUse() noexcept {
  try {
    api_ = linux_python_api(held_, held_count_);
  } catch (const std::bad_alloc&) {
    // Out of memory: no interpreter this time, and the next use looks again.
    release(held_, held_count_);
    api_ = nullptr;
  }
}

PythonUse::~PythonUse() { release(held_, held_count_); }

#endif

}  // namespace orvend::bridge
