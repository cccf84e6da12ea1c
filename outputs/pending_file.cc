#include "outputs/pending_file.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "outputs/output_error.h"

namespace velmar::outputs {
namespace {

// The names the signal handler removes.  A slot is claimed (kFilling), its
// path copied, then marked kLive; the handler reads only kLive slots.  Only
// lock-free atomics, unlink, signal and raise are used in the handler, all
// safe there.
enum SlotState : int { kFree, kFilling, kLive };
constexpr int kSlots = 16;
constexpr size_t kPathBytes = 4096;
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> g_state[kSlots];
char g_paths[kSlots][kPathBytes];

void removePendingAndDie(int signalNumber) {
  for (int i = 0; i < kSlots; ++i) {
    if (g_state[i].load() == kLive) unlink(g_paths[i]);
  }
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);  // delivered, with the default action, when the handler returns
}

// Takes over the signals that would end the process without cleaning up.
void installHandlers() {
  for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current;
    if (sigaction(signalNumber, nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = removePendingAndDie;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
  }
}

int registerPath(const std::string& path) {
  if (path.size() >= kPathBytes) return -1;  // too long to register; still removed on return
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (g_state[i].compare_exchange_strong(expected, kFilling)) {
      std::memcpy(g_paths[i], path.c_str(), path.size() + 1);
      g_state[i].store(kLive);
      return i;
    }
  }
  return -1;
}

}  // namespace

std::string temporaryNameFor(const std::string& finalPath) {
  const size_t slash = finalPath.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : finalPath.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? finalPath : finalPath.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  static std::atomic<unsigned long> made{0};
  return dir + "." + base + ".partial-" + std::to_string(getpid()) + "-" +
         std::to_string(made.fetch_add(1)) + ext;
}

PendingFile::PendingFile(std::string finalPath)
    : PendingFile(finalPath, temporaryNameFor(finalPath)) {}

PendingFile::PendingFile(std::string finalPath, std::string temporaryPath)
    : finalPath_(std::move(finalPath)), temporaryPath_(std::move(temporaryPath)) {
  installHandlers();
  slot_ = registerPath(temporaryPath_);
}

PendingFile::~PendingFile() {
  if (!published_) unlink(temporaryPath_.c_str());
  unregister();
}

void PendingFile::publish() {
  if (std::rename(temporaryPath_.c_str(), finalPath_.c_str()) != 0) {
    throw OutputError(finalPath_, "rename " + temporaryPath_ + " to it", errno);
  }
  published_ = true;
  unregister();
}

void PendingFile::unregister() {
  if (slot_ >= 0) g_state[slot_].store(kFree);
  slot_ = -1;
}

}  // namespace velmar::outputs
