// Points the class registry at a file of this test program's own, before any test runs.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

class RegistryEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    m_file = std::filesystem::path(testing::TempDir()) /
             ("comutils_registry_" + std::to_string(getpid()) + ".db");
    setenv("LUMPLG_REGISTRY", m_file.c_str(), 1);
  }
  void TearDown() override {
    std::filesystem::remove(m_file);
    unsetenv("LUMPLG_REGISTRY");
  }

 private:
  std::filesystem::path m_file;
};

// Inline, so that the program registers it once however many files include this.
inline testing::Environment* const kRegistryEnvironment =
    testing::AddGlobalTestEnvironment(new RegistryEnvironment);
