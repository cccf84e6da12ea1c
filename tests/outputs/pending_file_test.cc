// PendingFile: temporary names, removal unless published, and removal by
// the signal handlers in a child process that the signal ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>

#include "outputs/output_error.h"
#include "outputs/pending_file.h"
#include "../support/scratch_folder.h"

namespace velmar::outputs::testing {
namespace {

using velmar::testing::fileBytes;
using velmar::testing::replaceWithFile;
using Names = std::vector<std::string>;

TEST(TemporaryNames, AreHiddenUniqueAndKeepTheExtension) {
  const std::string pid = std::to_string(getpid());
  const struct {
    const char* finalPath;
    std::regex temporary;
  } cases[] = {
      {"/a/b/scene.img", std::regex("/a/b/\\.scene\\.partial-" + pid + "-[0-9]+\\.img")},
      {"out", std::regex("\\.out\\.partial-" + pid + "-[0-9]+")},
      {"a.b/out.tar.gz", std::regex("a\\.b/\\.out\\.tar\\.partial-" + pid + "-[0-9]+\\.gz")},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(std::regex_match(temporaryNameFor(c.finalPath), c.temporary)) << c.finalPath;
  }
  EXPECT_NE(temporaryNameFor("out"), temporaryNameFor("out"));
}

class PendingFileTest : public velmar::testing::ScratchFolderTest {};

TEST_F(PendingFileTest, PublishRenamesAndOtherwiseTheFileGoes) {
  replaceWithFile(path("kept.txt"), "old");
  {
    PendingFile pending(path("kept.txt"));
    replaceWithFile(pending.path(), "new");
    EXPECT_EQ(fileBytes(path("kept.txt")), "old");
  }
  EXPECT_EQ(names(), Names{"kept.txt"});
  EXPECT_EQ(fileBytes(path("kept.txt")), "old");
  {
    PendingFile pending(path("kept.txt"));
    replaceWithFile(pending.path(), "new");
    pending.publish();
  }
  EXPECT_EQ(names(), Names{"kept.txt"});
  EXPECT_EQ(fileBytes(path("kept.txt")), "new");
}

TEST_F(PendingFileTest, AFailedRenameNamesTheFinalPath) {
  PendingFile pending(path("no/such/folder/out.img"));
  try {
    pending.publish();  // nothing was written under the temporary name
    FAIL() << "published a file that does not exist";
  } catch (const OutputError& e) {
    EXPECT_EQ(e.path(), path("no/such/folder/out.img"));
    EXPECT_EQ(e.errorNumber(), ENOENT);
  }
}

// Runs `prepare` then holds a PendingFile with its file written, in a child
// process, until `signalNumber` arrives; returns the child's wait status.
template <class Prepare>
int signalHolder(const std::string& finalPath, int signalNumber, Prepare prepare) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    prepare();
    PendingFile pending(finalPath);
    std::ofstream(pending.path()) << "partial";
    (void)!write(ready[1], "x", 1);
    while (true) pause();
  }
  close(ready[1]);
  char byte;
  const bool started = read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  if (started) kill(child, signalNumber);
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

TEST_F(PendingFileTest, TheSignalsThatEndTheProcessRemoveTheFile) {
  for (int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
    const int status = signalHolder(path("out.img"), signalNumber, [] {});
    ASSERT_TRUE(WIFSIGNALED(status)) << strsignal(signalNumber) << ": status " << status;
    EXPECT_EQ(WTERMSIG(status), signalNumber);  // still ended by the signal itself
    EXPECT_EQ(names(), Names{}) << strsignal(signalNumber);
  }
}

// A handler that the process installed (an interpreter's, say) stays in
// charge: the process chose not to end on that signal.
void exitSeven(int) { _exit(7); }

TEST_F(PendingFileTest, HandlersInstalledBeforeAreKept) {
  const int status = signalHolder(path("out.img"), SIGTERM, [] { signal(SIGTERM, exitSeven); });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

}  // namespace
}  // namespace velmar::outputs::testing
