// The interpreter's functions on Linux and other ELF systems: found through the dynamic loader,
// in the global namespace or in a libpython3.* the host loaded locally. A host may finalise its
// interpreter, unload its library and load it, or another version, again: each use either holds
// the libraries that supply the functions for its length, or knows that the loader's list has not
// changed since they were last found valid.
#include "bridge/python_api.h"

#include <dlfcn.h>
#include <link.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "bridge/python_api_common.h"

namespace orvend::bridge {
namespace {

// ---- the look-up --------------------------------------------------------------------------------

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
// in: the program does not go away). Never freed: a use that began before a newer record was
// made may still read it.
struct Found {
  PythonApi api{};
  std::vector<Library> libraries;
  const Found* replaced = nullptr;  // the record before, kept reachable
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
  if (!resolve(library.get(), find_symbol, found->api) || !describe(*found) ||
      !hold(*found, held, count)) {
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

// The functions of the last full check, and the records they replaced. Written only under
// g_check_lock.
std::atomic<const Found*> g_found{nullptr};

// The full check: the kept functions when their libraries are all still loaded where they were
// and their interpreter is still the current one, otherwise a fresh look-up. The libraries are
// held in `held` for the use. Called under g_check_lock.
const Found* check_fully(Held& held, std::size_t& count) {
  const Found* current = g_found.load(std::memory_order_acquire);
  if (current != nullptr && hold(*current, held, count)) {
    if (still_current(*current)) return current;
    release(held, count);
  }
  std::unique_ptr<Found> fresh = find_and_hold(held, count);
  if (!fresh) return nullptr;
  // The same functions as before (the same library, found again): the kept record serves.
  if (current != nullptr && same_functions(*fresh, *current)) return current;
  fresh->replaced = current;
  g_found.store(fresh.get(), std::memory_order_release);
  return fresh.release();
}

// ---- what the last full check found, and when -----------------------------------------------
//
// glibc counts the objects it has loaded and unloaded since the process began. Both counts only
// grow, so their sum moves with every change to the loader's list; while it stands still, every
// library found is still loaded where it was and the global namespace has gained no library by a
// load. A library made global without a load (dlopen(RTLD_NOLOAD | RTLD_GLOBAL)) moves neither
// count: the full check at each render's start catches that.

// The loader's changes so far; kUncounted where the C library does not count them.
constexpr unsigned long long kUncounted = 0;

#if defined(__GLIBC__)
// Reads the counts from the first object reported, and stops there: they are the same for all.
int read_loader_changes(dl_phdr_info* info, size_t size, void* out) {
  if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
    *static_cast<unsigned long long*>(out) = info->dlpi_adds + info->dlpi_subs;
  }
  return 1;
}
#endif

unsigned long long loader_changes() {
  unsigned long long changes = kUncounted;
#if defined(__GLIBC__)
  dl_iterate_phdr(read_loader_changes, &changes);
#endif
  return changes;
}

// The full checks, one at a time, and the marks of their results. Not the loader's lock: a
// use that finds the mark current takes no lock at all.
std::mutex g_check_lock;
// The loader's changes at the last full check (kUncounted: none counts, check again) and what it
// found then (null: no interpreter). Written under g_check_lock: the mark is cleared, the
// functions set, then the mark set; a reader takes the functions only between two reads of the
// same mark.
std::atomic<unsigned long long> g_checked_at{kUncounted};
std::atomic<const Found*> g_checked{nullptr};

void mark_checked(unsigned long long changes, const Found* found) {
  g_checked_at.store(kUncounted);
  g_checked.store(found);
  g_checked_at.store(changes);
}

// The functions of the last full check when the loader's list has not changed since; false when
// a full check is due.
bool read_checked(unsigned long long changes, const Found*& found) {
  if (changes == kUncounted || g_checked_at.load(std::memory_order_acquire) != changes) {
    return false;
  }
  found = g_checked.load(std::memory_order_acquire);
  return g_checked_at.load(std::memory_order_acquire) == changes;
}

// The functions for a use: those of the last full check while the loader's list stands still,
// otherwise a full check, whose libraries are then held in `held` for the use.
const PythonApi* linux_python_api(Held& held, std::size_t& count) {
  // Counted before the check: a change during it leaves the mark behind, so the next use checks.
  const unsigned long long changes = loader_changes();
  const Found* found = nullptr;
  if (read_checked(changes, found)) return found != nullptr ? &found->api : nullptr;
  const std::lock_guard<std::mutex> lock(g_check_lock);
  found = check_fully(held, count);
  mark_checked(changes, found);
  return found != nullptr ? &found->api : nullptr;
}

}  // namespace

PythonUse::PythonUse() noexcept {
  try {
    api_ = linux_python_api(held_, held_count_);
  } catch (const std::exception&) {
    // Out of memory, or the check's lock refused: no interpreter this time, and the next use
    // looks again.
    release(held_, held_count_);
    api_ = nullptr;
  }
}

PythonUse::~PythonUse() { release(held_, held_count_); }

void look_up_python_again() noexcept {
  try {
    const std::lock_guard<std::mutex> lock(g_check_lock);
    g_checked_at.store(kUncounted);
  } catch (const std::exception&) {
    // The lock refused (it does not, short of a broken process): cleared all the same, which
    // only a full check running at this moment could overwrite.
    g_checked_at.store(kUncounted);
  }
}

}  // namespace orvend::bridge
