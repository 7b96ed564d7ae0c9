// Points the class registry at a file of this test program's own, before any test runs. On
// Windows the registry is the system's, and the variable means nothing there.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "support/temp_registry.h"

class RegistryEnvironment : public testing::Environment {
 public:
  void SetUp() override { m_registry = std::make_unique<lum_test::TempRegistry>(); }
  void TearDown() override { m_registry.reset(); }

 private:
  std::unique_ptr<lum_test::TempRegistry> m_registry;
};

// Inline, so that the program registers it once however many files include this.
inline testing::Environment* const kRegistryEnvironment =
    testing::AddGlobalTestEnvironment(new RegistryEnvironment);
