/*
 * Makes a uniquely named directory under the system's temporary path, resolves names below it and
 * removes the whole tree on destruction.
 */
#include "support/temp_tree.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vigil::testing {

namespace fs = std::filesystem;

TempTree::TempTree() {
  std::string tmpl = (fs::temp_directory_path() / "vigil-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
}

TempTree::~TempTree() {
  std::error_code ec;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  fs::remove_all(root_, ec);
}

std::string TempTree::Path(const std::string& rel) const { return root_ + "/" + rel; }

std::string TempTree::Write(const std::string& rel, const std::string& content) const {
  std::string p = Path(rel);
  fs::create_directories(fs::path(p).parent_path());
  // The unnamed stream closes at the end of this statement, so the content is flushed before the
  // path is returned.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  return p;
}

std::string TempTree::MakeDir(const std::string& rel) const {
  std::string p = Path(rel);
  fs::create_directories(p);
  return p;
}

std::string TempTree::Read(const std::string& rel) const {
  std::ifstream in(Path(rel), std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened gives an empty string.
  ss << in.rdbuf();
  return ss.str();
}

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(VIGIL_SOURCE_DIR) + "/tests/fixtures/tool-samples/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace vigil::testing
