// Exports a checkpoint holding 256 MiB of float variables (four of 64 MiB,
// in one data shard) to .npz with velmar-tf, and copies the shard's bytes
// to a file with a plain read/write loop, alternately, in the same folder
// (so on the same disk).  Prints each one's throughput (shard bytes per
// second, median over the repetitions) and peak resident memory (from
// wait4), the throughput ratio export/copy and the export's peak memory
// over the largest variable.  Both run as child processes, timed from fork
// to exit, with the shard in the page cache; "to disk" adds the syncfs
// that then writes the output's dirty pages out, so that it compares disk
// throughput rather than page-cache copies.  CPU time (user + system) is
// printed too: on a loaded machine it varies less than wall time.
//
// Usage: tfinspect_bench [--folder DIR] [--repetitions N] [--keep]  (defaults: ., 5)
//        --keep leaves the checkpoint in place for profiling.
//        tfinspect_bench --copy SOURCE DESTINATION          (child)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "graphport/checkpoint/testing/checkpoint_writer.h"

namespace {

namespace fs = std::filesystem;
namespace gt = graphport::testing;

constexpr int64_t kVariableBytes = int64_t{64} << 20;
constexpr int kVariables = 4;
constexpr size_t kCopyBuffer = size_t{4} << 20;

struct Measurement {
  double seconds;     // wall time
  double cpuSeconds;  // user + system time
  double peakMiB;
};

double secondsOf(const timeval& time) { return time.tv_sec + time.tv_usec * 1e-6; }

// Seconds taken to write the folder's file system's dirty pages to disk.
double syncSeconds(const fs::path& folder) {
  const auto start = std::chrono::steady_clock::now();
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || syncfs(fd) != 0) throw std::runtime_error("syncfs failed");
  close(fd);
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  return seconds.count();
}

// Runs `args` and waits for it; throws when it fails.
Measurement runChild(const std::vector<std::string>& args) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("child " + args[0] + " failed");
  }
  return {seconds.count(), secondsOf(usage.ru_utime) + secondsOf(usage.ru_stime),
          usage.ru_maxrss / 1024.0};
}

// The plain copy: read and write through one buffer.
int copyMain(const char* source, const char* destination) {
  const int in = open(source, O_RDONLY | O_CLOEXEC);
  const int out = open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) return 1;
  const std::unique_ptr<char[]> buffer(new char[kCopyBuffer]);
  for (ssize_t got; (got = read(in, buffer.get(), kCopyBuffer)) > 0;) {
    for (ssize_t done = 0; done < got;) {
      const ssize_t written = write(out, buffer.get() + done, got - done);
      if (written <= 0) return 1;
      done += written;
    }
  }
  return close(out) == 0 && close(in) == 0 ? 0 : 1;
}

std::string writeCheckpoint(const fs::path& folder) {
  gt::CheckpointWriter writer;
  std::string root;
  std::vector<float> values(kVariableBytes / sizeof(float));
  for (int v = 0; v < kVariables; ++v) {
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 1000) + v;
    const std::string name = "layer" + std::to_string(v);
    root += "children { node_id: " + std::to_string(v + 1) + " local_name: \"" + name + "\" } ";
  }
  writer.addNode(root);
  for (int v = 0; v < kVariables; ++v) {
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 1000) + v;
    writer.addVariable("layer" + std::to_string(v) + "/.ATTRIBUTES/VARIABLE_VALUE", gt::kFloat,
                       {4096, 4096}, gt::bytesOf(values));
  }
  const std::string index = (folder / "model.index").string();
  writer.write(index);
  return index;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--copy") return copyMain(argv[2], argv[3]);
  fs::path base = ".";
  int repetitions = 5;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--keep") keep = true;
    if (arg == "--folder" && i + 1 < argc) base = argv[++i];
    if (arg == "--repetitions" && i + 1 < argc) repetitions = std::max(1, std::atoi(argv[++i]));
  }
  std::string pattern = (base / "tfinspect-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path folder = pattern;
  try {
    const std::string index = writeCheckpoint(folder);
    const std::string shard = gt::shardPath(index, 0, 1);
    const double shardMiB = static_cast<double>(fs::file_size(shard)) / (1 << 20);
    const std::string self = fs::canonical("/proc/self/exe").string();
    std::vector<double> copySeconds, exportSeconds, copyCpu, exportCpu, copyPeak, exportPeak;
    std::vector<double> copyDisk, exportDisk;
    syncSeconds(folder);  // the checkpoint itself
    for (int r = 0; r < repetitions; ++r) {
      const Measurement copy = runChild({self, "--copy", shard, (folder / "copy.bin").string()});
      copyDisk.push_back(copy.seconds + syncSeconds(folder));
      const Measurement exported =
          runChild({VELMAR_TF_TOOL, "export", index, (folder / "all.npz").string()});
      exportDisk.push_back(exported.seconds + syncSeconds(folder));
      copySeconds.push_back(copy.seconds);
      copyCpu.push_back(copy.cpuSeconds);
      exportCpu.push_back(exported.cpuSeconds);
      exportSeconds.push_back(exported.seconds);
      copyPeak.push_back(copy.peakMiB);
      exportPeak.push_back(exported.peakMiB);
      fs::remove(folder / "copy.bin");
      fs::remove(folder / "all.npz");
    }
    const double largestMiB = static_cast<double>(kVariableBytes) / (1 << 20);
    std::printf("checkpoint: %d float variables of %.0f MiB, shard %.1f MiB, in %s\n", kVariables,
                largestMiB, shardMiB, folder.c_str());
    std::printf("%-22s %10s %10s %10s %14s %14s\n", "run", "seconds", "MiB/s", "CPU s",
                "peak RSS MiB", "to disk MiB/s");
    std::printf("%-22s %10.3f %10.0f %10.3f %14.1f %14.0f\n", "plain copy of shard",
                median(copySeconds), shardMiB / median(copySeconds), median(copyCpu),
                *std::max_element(copyPeak.begin(), copyPeak.end()), shardMiB / median(copyDisk));
    std::printf("%-22s %10.3f %10.0f %10.3f %14.1f %14.0f\n", "velmar-tf export",
                median(exportSeconds), shardMiB / median(exportSeconds), median(exportCpu),
                *std::max_element(exportPeak.begin(), exportPeak.end()),
                shardMiB / median(exportDisk));
    std::printf("export throughput / copy throughput: %.2f wall, %.2f CPU, %.2f to disk "
                "(medians of %d)\n",
                median(copySeconds) / median(exportSeconds), median(copyCpu) / median(exportCpu),
                median(copyDisk) / median(exportDisk), repetitions);
    std::printf("export peak memory / largest variable: %.2f\n",
                *std::max_element(exportPeak.begin(), exportPeak.end()) / largestMiB);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tfinspect_bench: %s\n", e.what());
    fs::remove_all(folder);
    return 1;
  }
  if (!keep) fs::remove_all(folder);
  return 0;
}
