#include "support/server_library.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace lum_test {

// The platform opens servers with RTLD_LOCAL too: the loader hands out the very library it
// loaded, globals included.
ServerLibrary::ServerLibrary(const std::filesystem::path& file)
    : handle_(dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {
  if (handle_ == nullptr) throw std::runtime_error("cannot load " + file.string());
}

ServerLibrary::~ServerLibrary() { dlclose(handle_); }

ServerLibrary::AnyFunction ServerLibrary::Export(const char* name) const {
  return reinterpret_cast<AnyFunction>(dlsym(handle_, name));
}

}  // namespace lum_test
