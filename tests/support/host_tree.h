#pragma once
// Base fixture of the tests that read host files from a fixture tree: the
// configuration is saved when the test starts and put back when it ends,
// whatever the test changed. The collectors under test take the tree's
// paths through their Env.

#include <gtest/gtest.h>

#include "config/config.h"
#include "support/temp_tree.h"

namespace vigil::testing {

class HostTreeTest : public ::testing::Test {
 protected:
  HostTreeTest() : saved_config_(config::G) {}
  ~HostTreeTest() override { config::G = saved_config_; }

  TempTree tree_;
  config::GlobalConfig saved_config_;
};

}  // namespace vigil::testing
