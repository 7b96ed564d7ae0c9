/*
 * Loads a server DLL and pins it, so that the FreeLibrary in the destructor never unloads it and
 * addresses from Export stay valid.
 */
#include <windows.h>

#include <stdexcept>

#include "support/server_library.h"

namespace lum_test {

ServerLibrary::ServerLibrary(const std::filesystem::path& file)
    : handle_(LoadLibraryExW(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) {
  HMODULE pinned = nullptr;
  // FROM_ADDRESS makes the second argument an address within the module; the handle, being its
  // load address, serves as one.
  if (handle_ == nullptr ||
      !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                          static_cast<LPCWSTR>(handle_), &pinned)) {
    if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
    throw std::runtime_error("cannot load " + file.string());
  }
}

ServerLibrary::~ServerLibrary() { FreeLibrary(static_cast<HMODULE>(handle_)); }

ServerLibrary::AnyFunction ServerLibrary::Export(const char* name) const {
  return reinterpret_cast<AnyFunction>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

}  // namespace lum_test
