/*
 * Keeps temporary output paths in a fixed table of 16 slots that a signal handler can read, so
 * that SIGINT, SIGTERM and SIGHUP unlink those files before the process dies. Each PendingFile
 * takes a free slot when it is constructed and frees the slot when it is published or destroyed.
 * The handlers are installed on the first construction.
 */
#include "scene/pending_files.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "scene/scene_error.h"

namespace velmar::scene {

namespace {

constexpr int kSlots = 16;
constexpr size_t kPathBytes = 4096;
// Paths read by the signal handler: a slot is live while its first byte is set.
char g_paths[kSlots][kPathBytes];
volatile sig_atomic_t g_live[kSlots];

void removePendingAndDie(int signalNumber) {
  for (int i = 0; i < kSlots; ++i) {
    if (g_live[i]) unlink(g_paths[i]);
  }
  // Restoring the default action and raising the signal again ends the process with that signal's
  // usual status.
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

void installHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = removePendingAndDie;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
  }
}

}  // namespace

std::string temporaryNameFor(const std::string& finalPath) {
  const size_t slash = finalPath.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : finalPath.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? finalPath : finalPath.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  // A name without a dot, such as "out", gets no extension: ".out.partial-<pid>".
  return dir + "." + base + ".partial-" + std::to_string(getpid()) + ext;
}

PendingFile::PendingFile(std::string temporaryPath) : path_(std::move(temporaryPath)), slot_(-1) {
  installHandlers();
  if (path_.size() >= kPathBytes) return;  // too long to register; still removed on return
  // When all 16 slots are live, slot_ stays -1 and only the destructor removes the file; the
  // signal handler does not.
  for (int i = 0; i < kSlots; ++i) {
    if (!g_live[i]) {
      // The path and its terminating zero are copied in before the slot is marked live.
      std::memcpy(g_paths[i], path_.c_str(), path_.size() + 1);
      g_live[i] = 1;
      slot_ = i;
      break;
    }
  }
}

PendingFile::~PendingFile() {
  if (slot_ >= 0) g_live[slot_] = 0;
  if (!published_) unlink(path_.c_str());
}

void PendingFile::publish(const std::string& finalPath) {
  if (std::rename(path_.c_str(), finalPath.c_str()) != 0) {
    throw SceneError("writeFailed", "cannot rename " + path_ + " to " + finalPath + ": " +
                                        std::strerror(errno));
  }
  // If the rename fails, published_ stays false, so the destructor still deletes the temporary
  // file.
  published_ = true;
  if (slot_ >= 0) g_live[slot_] = 0;
}

}  // namespace velmar::scene
