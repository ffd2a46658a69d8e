#include "core/proc_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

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
  // A directory in the file's place is refused; once a file is there, it is read.
  EXPECT_EQ(f.Read().err.message(), "open " + path + ": not a regular file");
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
// What a hostile host may leave where a /proc or /sys file should be: none
// of it may block the scheduler or fill the memory.
TEST(OpenForReading, OnlyRegularFiles) {
  TempTree tree;
  const std::string fifo = tree.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // nobody writes: a blocking open would hang here
  const std::string zero = tree.Path("zero");
  std::filesystem::create_symlink("/dev/zero", zero);
  struct Case {
    std::string name, path, err;
    bool missing;
  } cases[] = {
      {"FIFO", fifo, "open " + fifo + ": not a regular file", false},
      {"endless device", zero, "open " + zero + ": not a regular file", false},
      {"directory", tree.root(), "open " + tree.root() + ": not a regular file", false},
      {"missing", tree.Path("gone"), "open " + tree.Path("gone") + ": no such file or directory", true},
  };
  for (const auto& c : cases) {
    bool missing = false;
    auto fd = OpenForReading(c.path, &missing);
    EXPECT_EQ(fd.err.message(), c.err) << c.name;
    EXPECT_EQ(missing, c.missing) << c.name;
    ProcFile whole(c.path);
    EXPECT_EQ(whole.Read().err.message(), c.err) << c.name;
    ProcLines lines;
    EXPECT_EQ(lines.ForEachLine(c.path, [](std::string_view) { return Error(); }).message(), c.err) << c.name;
  }
  auto fd = OpenForReading(tree.Write("f", "x"));
  ASSERT_FALSE(fd.err);
  ::close(fd.value);
}

TEST(ProcLines, LinesLongLinesAndSize) {
  TempTree tree;
  const std::string big(ProcLines::kChunk, 'x');
  struct Case {
    std::string name, text;
    ProcLines::LongLine mode;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {"lines across chunks, last without line feed",
       std::string(ProcLines::kChunk - 3, 'a') + "\nb\nc",
       ProcLines::LongLine::kError,
       {std::string(ProcLines::kChunk - 3, 'a'), "b", "c"},
       ""},
      {"an over-long line is an error",
       "a\n" + big + "\nb\n",
       ProcLines::LongLine::kError,
       {"a"},
       "a line longer than 65536 bytes"},
      {"or left out", "a\n" + big + big + "\nb\n", ProcLines::LongLine::kSkip, {"a", "b"}, ""},
      {"empty", "", ProcLines::LongLine::kError, {}, ""},
  };
  for (const auto& c : cases) {
    const std::string path = tree.Write("lines", c.text);
    ProcLines reader(c.mode);
    std::vector<std::string> got;
    Error err = reader.ForEachLine(path, [&](std::string_view l) {
      got.emplace_back(l);
      return Error();
    });
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(err ? err.message() : "", c.err.empty() ? "" : "read " + path + ": " + c.err) << c.name;
  }

  // A 20 GB sparse file without a line feed: the pass ends at the size cap.
  const std::string sparse = tree.Path("sparse");
  {
    std::FILE* f = std::fopen(sparse.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(::ftruncate(::fileno(f), off_t{20} << 30), 0);
    std::fclose(f);
  }
  ProcLines reader(ProcLines::LongLine::kSkip);
  int calls = 0;
  Error err = reader.ForEachLine(sparse, [&](std::string_view) {
    ++calls;
    return Error();
  });
  EXPECT_EQ(err.message(), "read " + sparse + ": file larger than " + std::to_string(ProcLines::kMaxSize) + " bytes");
  EXPECT_EQ(calls, 0);

  // An error from the callback ends the pass.
  const std::string three = tree.Write("three", "1\n2\n3\n");
  int seen = 0;
  err = reader.ForEachLine(three, [&](std::string_view l) {
    ++seen;
    return l == "2" ? Error("stop") : Error();
  });
  EXPECT_EQ(err.message(), "stop");
  EXPECT_EQ(seen, 2);
}

}  // namespace vigil::core
