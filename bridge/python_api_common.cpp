#include "bridge/python_api_common.h"

#include <type_traits>

namespace orvend::bridge {

bool resolve(void* library, FindSymbol find, PythonApi& api) {
  bool complete = true;
  auto take = [&](auto& function, const char* name) {
    void* symbol = find(library, name);
    function = same_bits<std::remove_reference_t<decltype(function)>>(symbol);
    complete = complete && symbol != nullptr;
  };
#define ORVEND_PYTHON_FUNCTION(name) take(api.name, #name);
#include "bridge/python_functions.inc"
#undef ORVEND_PYTHON_FUNCTION
  return complete;
}

}  // namespace orvend::bridge
