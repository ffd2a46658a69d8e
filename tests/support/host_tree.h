#pragma once
// Base fixture of the tests that read host files from a fixture tree: the
// configuration and the host paths are saved when the test starts and put
// back when it ends, whatever the test changed.

#include <gtest/gtest.h>

#include "config/config.h"
#include "core/host_paths.h"
#include "support/temp_tree.h"

namespace vigil::testing {

class HostTreeTest : public ::testing::Test {
 protected:
  HostTreeTest() : saved_config_(config::G), saved_paths_(core::GetHostPaths()) {}
  ~HostTreeTest() override {
    config::G = saved_config_;
    core::SetHostPaths(saved_paths_);
  }

  // Points "procfs" at the tree's proc directory.
  void UseTreeProc() {
    core::HostPaths p = saved_paths_;
    p.procfs = tree_.Path("proc");
    core::SetHostPaths(p);
  }

  TempTree tree_;
  config::GlobalConfig saved_config_;
  core::HostPaths saved_paths_;
};

}  // namespace vigil::testing
