// What the two platforms' look-ups of the interpreter's functions share: a function pointer
// moved to or from a data pointer, and the whole table filled from one library.
#pragma once

#include <algorithm>

#include "bridge/python_api.h"

namespace orvend::bridge {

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

// A function of `library` by name, as the platform finds it; null when it has none.
using FindSymbol = void* (*)(void* library, const char* name);

// Fills every function of `api` from `library`; false if any is missing.
bool resolve(void* library, FindSymbol find, PythonApi& api);

}  // namespace orvend::bridge
