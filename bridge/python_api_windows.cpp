// The interpreter's functions on Windows: read from the export tables of the Python DLLs the host
// has loaded, and kept for as long as the process, with a reference on each DLL that supplies
// one.
#include "bridge/python_api.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "bridge/python_api_common.h"

namespace orvend::bridge {
namespace {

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

// A loaded python3X.dll, newest first, then python3.dll, the stable-ABI library whose exports
// forward to one versioned DLL. Only modules the host loaded are looked at (GetModuleHandle
// loads nothing and takes no reference); a candidate that lacks a function is passed over for
// the next.
bool find_interpreter(PythonApi& api) {
  for (int minor = 99; minor >= 9; --minor) {
    const std::string name = "python3" + std::to_string(minor) + ".dll";
    const HMODULE module = GetModuleHandleA(name.c_str());
    if (module != nullptr && resolve(module, find_symbol, api)) return true;
  }
  const HMODULE stable = GetModuleHandleA("python3.dll");
  return stable != nullptr && resolve(stable, find_symbol, api);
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

}  // namespace

PythonUse::PythonUse() noexcept : api_(windows_python_api()) {}

// The modules stay loaded for as long as the process: nothing to give back.
PythonUse::~PythonUse() = default;

// The functions, once found, stay valid for as long as the process: nothing to check again.
void look_up_python_again() noexcept {}

}  // namespace orvend::bridge
