#pragma once
// A temporary directory tree for fixture files (/etc, /sys, /proc stand-ins),
// removed when the object goes away.

#include <string>

namespace vigil::testing {

class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  // Absolute path of a path relative to the root.
  std::string Path(const std::string& rel) const;
  // Writes a file, creating its parent directories; returns its path.
  std::string Write(const std::string& rel, const std::string& content) const;
  std::string MakeDir(const std::string& rel) const;
  std::string Read(const std::string& rel) const;

 private:
  std::string root_;
};

// The text of a captured tool sample under tests/fixtures/tool-samples.
std::string Fixture(const std::string& name);

}  // namespace vigil::testing
