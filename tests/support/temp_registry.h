// Points the class registry ($LUMPLG_REGISTRY) at a file in a fresh folder for one test and
// restores the previous registry afterwards.
#pragma once

#include <filesystem>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace lum_test {

class TempRegistry {
 public:
  TempRegistry() : env_("LUMPLG_REGISTRY", (dir_.Path() / "registry.db").string()) {}

  // The registry file; it exists once something was registered.
  std::filesystem::path File() const { return dir_.Path() / "registry.db"; }
  const TempDir& Dir() const { return dir_; }

  // Switches the registry to another file for the rest of the test.
  void PointAt(const std::filesystem::path& file) { env_.Set(file.string()); }
  void PointBack() { env_.Set(File().string()); }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace lum_test
