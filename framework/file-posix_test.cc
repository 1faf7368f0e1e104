#include "framework/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/testing/test.h"

namespace {

class FileTest : public testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/lumeno-file-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = std::string(templ) + "/";
  }
  void TearDown() override { testkit::RemoveTree(dir_); }

  void Put(const std::string& name, const std::string& bytes) { testkit::WriteFile(dir_ + name, bytes); }
  std::string Get(const std::string& name) { return testkit::ReadFile(dir_ + name); }
  bool Present(const std::string& name) { return ::access((dir_ + name).c_str(), F_OK) == 0; }
  std::string Path(const std::string& name) { return dir_ + name; }

  std::string dir_;
};

TEST_F(FileTest, OpenModesOnPresentAndMissingFiles) {
  struct Case {
    unsigned flags;
    bool opensExisting;
    std::string existingAfter;  // what an existing "old" file holds after the open
    bool createsMissing;
  } cases[] = {
      {CFile::modeCreate | CFile::modeWrite, true, "", true},
      {CFile::modeCreate | CFile::modeReadWrite, true, "", true},
      {CFile::modeCreate | CFile::modeNoTruncate | CFile::modeReadWrite, true, "old", true},
      {CFile::modeReadWrite, true, "old", false},
      {CFile::modeRead, true, "old", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    Put("existing", "old");
    ::unlink(Path("missing").c_str());
    {
      CFile file;
      EXPECT_EQ(file.Open(Path("existing").c_str(), c.flags), c.opensExisting);
    }
    EXPECT_EQ(Get("existing"), c.existingAfter);
    CFile file;
    EXPECT_EQ(file.Open(Path("missing").c_str(), c.flags), c.createsMissing);
    EXPECT_EQ(Present("missing"), c.createsMissing);
  }
}

TEST_F(FileTest, AnOpenFileIsSharedWithNobody) {
  Put("held", "keep me");
  CFile holder;
  ASSERT_TRUE(holder.Open(Path("held").c_str(), CFile::modeRead));
  for (unsigned flags : {unsigned(CFile::modeRead), unsigned(CFile::modeReadWrite),
                         unsigned(CFile::modeCreate | CFile::modeWrite),
                         unsigned(CFile::modeCreate | CFile::modeNoTruncate | CFile::modeReadWrite)}) {
    CFile other;
    EXPECT_FALSE(other.Open(Path("held").c_str(), flags)) << flags;
    EXPECT_FALSE(other.IsOpen());
  }
  // A refused creating open must not have emptied the file.
  EXPECT_EQ(Get("held"), "keep me");
  holder.Close();
  CFile after;
  EXPECT_TRUE(after.Open(Path("held").c_str(), CFile::modeReadWrite));
}

TEST_F(FileTest, DestroyingAnOpenFileReleasesIt) {
  Put("f", "x");
  {
    CFile file;
    ASSERT_TRUE(file.Open(Path("f").c_str(), CFile::modeReadWrite));
  }
  CFile again;
  EXPECT_TRUE(again.Open(Path("f").c_str(), CFile::modeReadWrite));
}

TEST_F(FileTest, ReadWriteSeekAndLength) {
  CFile file;
  ASSERT_TRUE(file.Open(Path("f").c_str(), CFile::modeCreate | CFile::modeReadWrite));
  file.Write("hello world", 11);
  EXPECT_EQ(file.GetLength(), 11u);
  EXPECT_EQ(file.Seek(0, CFile::end), 11u);
  EXPECT_EQ(file.Seek(-5, CFile::current), 6u);
  char buf[16] = {};
  EXPECT_EQ(file.Read(buf, sizeof buf), 5u);
  EXPECT_STREQ(buf, "world");
  EXPECT_EQ(file.Read(buf, 1), 0u);
  EXPECT_EQ(file.Seek(2, CFile::begin), 2u);
  file.SetLength(4);
  EXPECT_EQ(file.GetLength(), 4u);
  file.Close();
  file.Close();  // closing a closed file does nothing
  EXPECT_EQ(Get("f"), "hell");
}

TEST_F(FileTest, FailuresRaiseTheFileException) {
  CFile file;
  ASSERT_TRUE(file.Open(Path("f").c_str(), CFile::modeCreate | CFile::modeReadWrite));
  try {
    file.Seek(-2, CFile::current);
    ADD_FAILURE() << "a seek before the start succeeded";
  } catch (const CFileException& e) {
    EXPECT_EQ(e.m_cause, CFileException::badSeek);
  }
  file.Close();
  char c;
  EXPECT_THROW(file.Read(&c, 1), CFileException);
  EXPECT_THROW(file.Write("x", 1), CFileException);
  EXPECT_THROW(file.GetLength(), CFileException);

  CFile full;
  ASSERT_TRUE(full.Open("/dev/full", CFile::modeWrite));
  try {
    full.Write("x", 1);
    ADD_FAILURE() << "a write to a full device succeeded";
  } catch (const CFileException& e) {
    EXPECT_EQ(e.m_cause, CFileException::diskFull);
  }
}

TEST_F(FileTest, OpensThatCantSucceedReturnFalse) {
  ::mkdir(Path("dir").c_str(), 0755);
  CFile file;
  EXPECT_FALSE(file.Open("", CFile::modeRead));
  EXPECT_FALSE(file.Open(Path("no/such/dir/f").c_str(), CFile::modeCreate | CFile::modeWrite));
  EXPECT_FALSE(file.Open(Path("dir").c_str(), CFile::modeReadWrite));
  EXPECT_FALSE(file.Open(Path("dir").c_str(), CFile::modeCreate | CFile::modeWrite));
  EXPECT_FALSE(file.IsOpen());
}

// A pipe in place of a file must not hold the request: no open waits.
TEST_F(FileTest, APipeInPlaceOfAFileNeverBlocksTheOpen) {
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0644), 0);
  CFile reader;
  ASSERT_TRUE(reader.Open(Path("fifo").c_str(), CFile::modeRead));
  char c;
  EXPECT_EQ(reader.Read(&c, 1), 0u);  // no writer: nothing to read
  reader.Close();
  CFile writer;
  EXPECT_FALSE(writer.Open(Path("fifo").c_str(), CFile::modeCreate | CFile::modeWrite));  // no reader
}

TEST_F(FileTest, StatusTellsPresenceWithoutOpening) {
  Put("f", "abc");
  ::mkdir(Path("dir").c_str(), 0755);
  CFile holder;
  ASSERT_TRUE(holder.Open(Path("f").c_str(), CFile::modeRead));
  CFileStatus status;
  ASSERT_TRUE(CFile::GetStatus(Path("f").c_str(), status));  // held open: still present
  EXPECT_EQ(status.m_size, 3u);
  EXPECT_FALSE(status.m_isDirectory);
  ASSERT_TRUE(CFile::GetStatus(Path("dir").c_str(), status));
  EXPECT_TRUE(status.m_isDirectory);
  EXPECT_FALSE(CFile::GetStatus(Path("missing").c_str(), status));
  EXPECT_FALSE(CFile::GetStatus("", status));
}

}  // namespace
