// OutputFile: where the bytes land (a new or replaced regular file, standard
// output, a device or FIFO written directly), what a failure or a dropped
// file leaves, and the mode of new files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "../support/file_size_limit.h"
#include "outputs/output_error.h"
#include "outputs/output_file.h"
#include "../support/scratch_folder.h"

namespace velmar::outputs::testing {
namespace {

using velmar::testing::fileBytes;
using velmar::testing::replaceWithFile;
using Names = std::vector<std::string>;

class OutputFileTest : public velmar::testing::ScratchFolderTest {};

// A regular file is replaced only by commit(); before it, and when the
// OutputFile is dropped uncommitted, the folder holds what it held before
// (apart from the temporary file while writing).
TEST_F(OutputFileTest, ARegularFileChangesOnlyOnCommit) {
  const struct {
    const char* name;
    std::optional<std::string> before;  // the file's contents, or no file
    bool commit;
    std::optional<std::string> after;
  } cases[] = {
      {"new, committed", std::nullopt, true, "written"},
      {"new, dropped", std::nullopt, false, std::nullopt},
      {"existing, committed", "old contents", true, "written"},
      {"existing, dropped", "old contents", false, "old contents"},
  };
  for (const auto& c : cases) {
    const std::string out = path("out.npy");
    std::filesystem::remove(out);
    if (c.before) replaceWithFile(out, *c.before);
    {
      OutputFile file(out);
      file.write("writ");
      file.write("ten", 3);
      EXPECT_EQ(std::filesystem::exists(out), c.before.has_value()) << c.name;
      if (c.before) {
        EXPECT_EQ(fileBytes(out), *c.before) << c.name;
      }
      if (c.commit) file.commit();
    }
    EXPECT_EQ(names(), c.after ? Names{"out.npy"} : Names{}) << c.name;  // no temporary left
    if (c.after) {
      EXPECT_EQ(fileBytes(out), *c.after) << c.name;
    }
  }
}

// Two files pending for one name in one process (two threads exporting to
// the same path) each write their own temporary: the name ends up holding
// one of them whole.
TEST_F(OutputFileTest, TwoWritersOfOneNameDoNotShareATemporary) {
  const std::string out = path("out.npy");
  OutputFile first(out);
  OutputFile second(out);
  first.write("first, complete");
  second.write("second, complete");
  second.commit();
  EXPECT_EQ(fileBytes(out), "second, complete");
  first.commit();
  EXPECT_EQ(fileBytes(out), "first, complete");
  EXPECT_EQ(names(), Names{"out.npy"});
}

TEST_F(OutputFileTest, SeekRewritesEarlierBytes) {
  OutputFile file(path("out.bin"));
  file.write("header....body");
  file.seek(6);
  file.write("DONE");
  file.commit();
  EXPECT_EQ(fileBytes(path("out.bin")), "headerDONEbody");
}

// A write that fails half-way (the size limit stands in for a full disk)
// leaves an existing file as it was and no new or temporary file.
TEST_F(OutputFileTest, AFailedWriteLeavesTheFolderAsItWas) {
  replaceWithFile(path("existing.npy"), "previous contents");
  const std::string block(4096, 'x');
  for (const char* name : {"existing.npy", "new.npy"}) {
    const velmar::testing::FileSizeLimit limit(3 * block.size());
    try {
      OutputFile file(path(name));
      for (int i = 0; i < 4; ++i) file.write(block);
      file.commit();
      ADD_FAILURE() << name << ": wrote past the limit";
    } catch (const OutputError& e) {
      EXPECT_EQ(e.path(), path(name));
      EXPECT_EQ(e.action(), "write");
      EXPECT_EQ(e.errorNumber(), EFBIG);
      EXPECT_EQ(std::string(e.what()), path(name) + ": cannot write: File too large");
    }
  }
  EXPECT_EQ(names(), Names{"existing.npy"});
  EXPECT_EQ(fileBytes(path("existing.npy")), "previous contents");
}

TEST_F(OutputFileTest, ErrorsNameThePathTheActionAndTheReason) {
  const struct {
    std::string path;
    const char* action;
    int errorNumber;
  } cases[] = {
      {path("no/such/folder/x.npy"), "create", ENOENT},
      {"/dev/full", "write", ENOSPC},  // a device is written directly: the write fails
  };
  for (const auto& c : cases) {
    try {
      OutputFile file(c.path);
      file.write("bytes");
      file.commit();
      ADD_FAILURE() << c.path;
    } catch (const OutputError& e) {
      EXPECT_EQ(e.path(), c.path);
      EXPECT_EQ(e.action(), c.action) << c.path;
      EXPECT_EQ(e.errorNumber(), c.errorNumber) << c.path;
    }
  }
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
}

// Devices and FIFOs are written as they are, committed or not, and stay.
TEST_F(OutputFileTest, DevicesAndFifosAreWrittenDirectlyAndKept) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  for (bool commit : {true, false}) {
    std::string received;
    std::thread reader([&] { received = fileBytes(path("fifo")); });
    {
      OutputFile file(path("fifo"));  // opens once the reader has
      file.write("through the pipe");
      if (commit) file.commit();
    }
    reader.join();
    EXPECT_EQ(received, "through the pipe") << commit;
    EXPECT_TRUE(std::filesystem::is_fifo(path("fifo"))) << commit;
    EXPECT_EQ(names(), Names{"fifo"}) << commit;

    {
      OutputFile file("/dev/null");
      file.write("discarded");
      file.seek(4);  // as an archive writer does; the device reports position 0
      file.write("again");
      if (commit) file.commit();
    }
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/null")) << commit;
  }
}

// "-" is standard output, left open by commit(); nothing is created.
TEST_F(OutputFileTest, DashWritesToStandardOutput) {
  const int saved = dup(STDOUT_FILENO);
  const int capture = open(path("captured").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(capture, 0);
  std::fflush(stdout);
  dup2(capture, STDOUT_FILENO);
  {
    OutputFile file("-");
    file.write("to stdout");
    file.commit();
  }
  const bool stillOpen = fcntl(STDOUT_FILENO, F_GETFD) != -1;
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(capture);
  EXPECT_TRUE(stillOpen);
  EXPECT_EQ(fileBytes(path("captured")), "to stdout");
  EXPECT_EQ(names(), Names{"captured"});
}

TEST_F(OutputFileTest, NewFilesGetTheModeAPlainCreateGives) {
  replaceWithFile(path("private.npy"), "old");
  chmod(path("private.npy").c_str(), 0600);
  const struct {
    mode_t umask;
    const char* name;
    mode_t mode;
  } cases[] = {
      {022, "a.npy", 0644},
      {077, "b.npy", 0600},
      {0, "c.npy", 0666},
      {022, "private.npy", 0644},  // a replaced file's mode is not kept
  };
  for (const auto& c : cases) {
    const mode_t previous = umask(c.umask);
    {
      OutputFile file(path(c.name));
      file.write("x");
      file.commit();
    }
    umask(previous);
    struct stat info;
    ASSERT_EQ(stat(path(c.name).c_str(), &info), 0) << c.name;
    EXPECT_EQ(info.st_mode & 07777, c.mode) << c.name;
  }
}

}  // namespace
}  // namespace velmar::outputs::testing
