// Reads a 256 MiB float variable of a checkpoint five ways and prints
// throughput (per wall-clock second and per CPU second of the reading
// process) and peak memory side by side:
//   plain      one pread of the variable's shard bytes into a new buffer
//   read+copy  plain, then one memcpy into a second new buffer: the least
//              that reading into a buffer and copying it into the host
//              array would cost (the reader's former design, kept for
//              comparison: faulting in the second buffer costs about as
//              much as the read)
//   core       CheckpointReader + readVariable (preads straight into the
//              host array's data block, each chunk checksummed right after
//              its read) + makeValuesArray (hands that array over; no copy)
//   core, no checksums   the same with checksum verification off (one pread)
//   module     graphport.so's "checkpoint" command through the loader,
//              checksums verified
// Every measurement runs in a fresh child process (the core in its own
// program, since it links the message classes that the module also holds),
// and its peak resident memory is that child's, from wait4.  The ways take
// turns, one measurement each per round; throughputs are medians over the
// rounds; the page cache is warm for all of them.  On a machine that other
// processes load, the wall-clock figures also count the time a reader waited
// for a processor, which favours the ways that spend their time inside one
// long read call; the CPU figures do not.
//
// Usage: checkpoint_bench [REPETITIONS]          (default 5)
//        checkpoint_bench --phase plain|copy|module INDEX_PATH NODE   (child)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "graphport/checkpoint/testing/checkpoint_writer.h"
#include "stopwatch.h"
#include "velmar/host/host_arrays.h"
#include "velmar/host/module_loader.h"

namespace {

constexpr int64_t kSide = 8192;  // an 8192 x 8192 float variable: 256 MiB
constexpr size_t kVariableBytes = kSide * kSide * sizeof(float);
constexpr double kMiB = 1024.0 * 1024.0;

// Child phase: the variable's bytes with one pread into a fresh buffer,
// then, when `copy`, one memcpy into a second fresh buffer.
void plainRead(const std::string& shardPath, bool copy) {
  const Stopwatch stopwatch;
  const int fd = open(shardPath.c_str(), O_RDONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + shardPath);
  std::unique_ptr<char[]> buffer(new char[kVariableBytes]);
  size_t done = 0;
  while (done < kVariableBytes) {
    const ssize_t got = pread(fd, buffer.get() + done, kVariableBytes - done, done);
    if (got <= 0) throw std::runtime_error("short read of " + shardPath);
    done += static_cast<size_t>(got);
  }
  close(fd);
  if (copy) {
    std::unique_ptr<char[]> target(new char[kVariableBytes]);
    std::memcpy(target.get(), buffer.get(), kVariableBytes);
    // Keeps the copy from being optimised away.
    if (target[kVariableBytes / 2] != buffer[kVariableBytes / 2]) std::abort();
  }
  stopwatch.print();
}

// Child phase: the "checkpoint" command of the loaded module.
void moduleRead(const std::string& indexPath, int node) {
  auto module = velmar::host::Module::load(std::string(VELMAR_MODULE_DIR) + "/graphport.so");
  std::vector<velmar::host::ArrayPtr> inputs;
  inputs.push_back(velmar::host::makeChars("checkpoint"));
  inputs.push_back(velmar::host::makeChars(indexPath));
  inputs.push_back(velmar::host::makeScalar(node));
  const Stopwatch stopwatch;
  const auto results = module->call(2, velmar::host::pointers(inputs));
  stopwatch.print();
  if (qaGetNumberOfElements(results[0].get()) * sizeof(float) != kVariableBytes) {
    throw std::runtime_error("the module returned the wrong element count");
  }
}

struct Measurement {
  double seconds;
  double cpuSeconds;
  double peakMiB;
};

// Runs `argv` with its standard output captured: its wall-clock and CPU
// seconds (see Stopwatch).
Measurement runChild(const std::vector<std::string>& args) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipeEnds[1], STDOUT_FILENO);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(pipeEnds[1]);
  std::string output;
  char chunk[256];
  for (ssize_t got; (got = read(pipeEnds[0], chunk, sizeof chunk)) > 0;) output.append(chunk, got);
  close(pipeEnds[0]);
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || output.empty()) {
    throw std::runtime_error("child " + args[0] + " failed: " + output);
  }
  char* cpu = nullptr;
  const double seconds = std::strtod(output.c_str(), &cpu);
  return {seconds, std::strtod(cpu, nullptr), usage.ru_maxrss / 1024.0};
}

int childMain(int argc, char** argv) {
  const std::string phase = argv[2];
  const std::string indexPath = argv[3];
  const std::string shard = indexPath.substr(0, indexPath.rfind('.')) + ".data-00000-of-00001";
  if (phase == "module") {
    moduleRead(indexPath, std::atoi(argv[4]));
  } else {
    plainRead(shard, phase == "copy");
  }
  return argc > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--phase") return childMain(argc, argv);
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  std::string folder = (std::filesystem::temp_directory_path() / "checkpoint-bench-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) return 1;
  const std::string index = folder + "/variables.index";
  int node = 0;
  {
    // The variable first in its shard, so plain reads the same bytes.
    graphport::testing::CheckpointWriter writer;
    std::vector<float> values(kSide * kSide);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 1000) * 0.5f;
    node = writer.addVariable("big/.ATTRIBUTES/VARIABLE_VALUE", graphport::testing::kFloat,
                              {kSide, kSide}, graphport::testing::bytesOf(values));
    writer.write(index);
  }
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  const std::string nodeText = std::to_string(node);
  struct Way {
    const char* name;
    std::vector<std::string> args;
  };
  const Way ways[] = {
      {"plain", {self, "--phase", "plain", index, nodeText}},
      {"read+copy", {self, "--phase", "copy", index, nodeText}},
      {"core", {CHECKPOINT_BENCH_CORE, index, nodeText}},
      {"core, no checksums", {CHECKPOINT_BENCH_CORE, index, nodeText, "--unverified"}},
      {"module", {self, "--phase", "module", index, nodeText}},
  };
  runChild(ways[0].args);  // warms the page cache

  // Rounds of one measurement per way, so that every way sees the same
  // changes in the machine's load.
  const size_t wayCount = sizeof ways / sizeof ways[0];
  std::vector<std::vector<double>> throughputs(wayCount);
  std::vector<std::vector<double>> cpuThroughputs(wayCount);
  std::vector<double> peaks(wayCount, 0);
  for (int run = 0; run < repetitions; ++run) {
    for (size_t w = 0; w < wayCount; ++w) {
      const Measurement m = runChild(ways[w].args);
      throughputs[w].push_back(kVariableBytes / kMiB / m.seconds);
      cpuThroughputs[w].push_back(kVariableBytes / kMiB / m.cpuSeconds);
      peaks[w] = std::max(peaks[w], m.peakMiB);
    }
  }
  auto median = [](std::vector<double>& values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };

  std::printf("checkpoint read of a %.0f MiB float variable (%lld x %lld), %d rounds of every "
              "way, medians; per CPU s: bytes over the reading process's CPU time\n",
              kVariableBytes / kMiB, static_cast<long long>(kSide), static_cast<long long>(kSide),
              repetitions);
  std::printf("%-20s %10s %14s %14s %14s %14s %16s\n", "way", "MiB/s", "vs plain read",
              "MiB per CPU s", "vs plain read", "peak RSS MiB", "peak / variable");
  const double plain = median(throughputs[0]);
  const double plainCpu = median(cpuThroughputs[0]);
  for (size_t w = 0; w < wayCount; ++w) {
    const double wall = median(throughputs[w]);
    const double cpu = median(cpuThroughputs[w]);
    std::printf("%-20s %10.0f %14.2f %14.0f %14.2f %14.0f %16.2f\n", ways[w].name, wall,
                wall / plain, cpu, cpu / plainCpu, peaks[w], peaks[w] * kMiB / kVariableBytes);
  }
  std::filesystem::remove_all(folder);
  return 0;
}
