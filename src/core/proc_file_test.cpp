#include "core/proc_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/temp_tree.h"

namespace vigil::core {
namespace {

using testing::TempTree;

std::string ReadOk(ProcFile& f) {
  auto r = f.Read();
  EXPECT_FALSE(r.err) << r.err.message();
  return std::string(r.value);
}

TEST(ProcFile, ReadsCurrentContentThroughTheKeptDescriptor) {
  TempTree tree;
  std::string path = tree.Write("stat", "first\n");
  ProcFile f(path);
  EXPECT_EQ(ReadOk(f), "first\n");

  // Rewritten in place (same inode): the new text, read again from offset 0.
  tree.Write("stat", "second, longer\n");
  EXPECT_EQ(ReadOk(f), "second, longer\n");

  // Replaced by another file under the same name: the kept descriptor still
  // reads the original inode, which shows the file was not reopened.
  std::string other = tree.Write("stat.new", "replacement\n");
  std::filesystem::rename(other, path);
  EXPECT_EQ(ReadOk(f), "second, longer\n");

  // A new path drops the old descriptor.
  f.SetPath(tree.Write("other", "other\n"));
  EXPECT_EQ(ReadOk(f), "other\n");
}

TEST(ProcFile, SizesAroundTheBufferSteps) {
  struct Case {
    size_t size;
    bool ok;
  } cases[] = {
      {0, true},
      {1, true},
      {8192, true},  // exactly the first buffer
      {8193, true},
      {300000, true},
      {ProcFile::kMaxSize, true},
      {ProcFile::kMaxSize + 1, false},
  };
  TempTree tree;
  ProcFile f;
  for (const auto& c : cases) {
    std::string content(c.size, 'x');
    for (size_t i = 0; i < content.size(); i += 97) content[i] = static_cast<char>('a' + i % 26);
    std::string path = tree.Write("f" + std::to_string(c.size), content);
    f.SetPath(path);
    auto r = f.Read();
    if (c.ok) {
      EXPECT_FALSE(r.err) << c.size << ": " << r.err.message();
      EXPECT_TRUE(r.value == content) << c.size << ": got " << r.value.size() << " bytes";
    } else {
      EXPECT_EQ(r.err.message(), "read " + path + ": file larger than 1048576 bytes");
    }
  }
}

TEST(ProcFile, SingleReadModeStillReadsWholeFiles) {
  TempTree tree;
  ProcFile small(tree.Write("port_rcv_data", "1234567\n"));
  small.SetSingleRead(true);
  EXPECT_EQ(ReadOk(small), "1234567\n");
  tree.Write("port_rcv_data", "99\n");
  EXPECT_EQ(ReadOk(small), "99\n");
  // A text that fills the buffer is read on to its end.
  std::string big(200000, 'x');
  ProcFile large(tree.Write("big", big));
  large.SetSingleRead(true);
  EXPECT_EQ(ReadOk(large), big);
}

TEST(ProcFile, OpenError) {
  TempTree tree;
  ProcFile f(tree.Path("missing"));
  EXPECT_EQ(f.Read().err.message(), "open " + tree.Path("missing") + ": no such file or directory");
  // Once the file appears, the next read opens it.
  tree.Write("missing", "here\n");
  EXPECT_EQ(ReadOk(f), "here\n");
}

TEST(ProcFile, ReopensAfterReadError) {
  TempTree tree;
  std::string path = tree.MakeDir("d");
  ProcFile f(path);
  // A directory opens but cannot be read.
  EXPECT_EQ(f.Read().err.message(), "read " + path + ": is a directory");
  std::filesystem::remove(path);
  tree.Write("d", "now a file\n");
  EXPECT_EQ(ReadOk(f), "now a file\n");
}

TEST(ProcFile, MoveKeepsTheDescriptor) {
  TempTree tree;
  std::string path = tree.Write("stat", "kept\n");
  ProcFile a(path);
  EXPECT_EQ(ReadOk(a), "kept\n");
  ProcFile b = std::move(a);
  std::filesystem::remove(path);  // only the open descriptor can still read it
  EXPECT_EQ(ReadOk(b), "kept\n");
}

}  // namespace
}  // namespace vigil::core
