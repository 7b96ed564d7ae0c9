// Preloaded into a program under test (LD_PRELOAD), kills it with SIGKILL at one moment that
// LUM_TEST_KILL_BEFORE names: "remove NAME" just before it removes a file named NAME, "rename
// NAME" just before it moves a file onto the name NAME. A test so sees exactly what a kill
// between two steps leaves, where a kill at a time would land between them only by chance.
#include <dlfcn.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

bool IsTheMoment(std::string_view operation, const char* path) {
  const char* moment = std::getenv("LUM_TEST_KILL_BEFORE");
  if (moment == nullptr || path == nullptr) return false;
  const std::string_view wanted(moment);
  const char* slash = std::strrchr(path, '/');
  const std::string_view name = slash == nullptr ? path : slash + 1;
  return wanted.size() == operation.size() + 1 + name.size() && wanted.starts_with(operation) &&
         wanted[operation.size()] == ' ' && wanted.ends_with(name);
}

void KillAt(std::string_view operation, const char* path) {
  if (IsTheMoment(operation, path)) raise(SIGKILL);
}

template <typename Function>
Function* Next(const char* name) {
  return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int unlink(const char* path) {
  KillAt("remove", path);
  static auto* next = Next<int(const char*)>("unlink");
  return next(path);
}

extern "C" int remove(const char* path) {
  KillAt("remove", path);
  static auto* next = Next<int(const char*)>("remove");
  return next(path);
}

extern "C" int rename(const char* from, const char* to) {
  KillAt("rename", to);
  static auto* next = Next<int(const char*, const char*)>("rename");
  return next(from, to);
}
