// Throughput and peak memory of the "saved_model" export, side by side with
// protobuf's Python json_format on the same file.
//
// Writes a large synthetic SavedModel (many nodes with attributes, constants
// with tensor contents), then exports it, in turn, through the export core,
// through the loaded module and through Python.  Every export runs in a child
// process of its own, so each side's peak resident memory is measured alone
// (wait4); times are taken inside the children around the export itself.
//
//   graphport_bench [--megabytes N] [--runs R] [--python PATH]
//   graphport_bench --export-core MODEL_FILE     (child mode)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "graphport/saved_model_json.h"
#include "tensorflow/core/protobuf/saved_model.pb.h"

// posix_spawn below passes this environment on, so each child inherits the benchmark's environment
// variables.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// One node of a convolutional graph, with the attributes such nodes carry.
void addNode(tensorflow::GraphDef* graph, int index, std::mt19937& rng) {
  // The node index picks the op and the name: index 37 gives "model/block_2/layer_5/Relu" (37 / 16
  // = 2, 37 % 16 = 5, 37 % 5 = 2).
  static const char* const kOps[] = {"Conv2D", "BiasAdd", "Relu", "FusedBatchNormV3", "Identity"};
  tensorflow::NodeDef* node = graph->add_node();
  node->set_name("model/block_" + std::to_string(index / 16) + "/layer_" +
                 std::to_string(index % 16) + "/" + kOps[index % 5]);
  node->set_op(kOps[index % 5]);
  node->add_input("model/block_" + std::to_string(index / 16) + "/input");
  node->add_input("model/block_" + std::to_string(index / 16) + "/weights/read");
  node->set_device("/job:localhost/replica:0/task:0/device:CPU:0");
  auto& attr = *node->mutable_attr();
  attr["T"].set_type(tensorflow::DT_FLOAT);
  attr["data_format"].set_s("NHWC");
  attr["padding"].set_s("SAME");
  attr["use_cudnn_on_gpu"].set_b(true);
  attr["epsilon"].set_f(0.001f);
  for (int64_t stride : {1, 2, 2, 1}) attr["strides"].mutable_list()->add_i(stride);
  tensorflow::TensorShapeProto* shape = attr["_output_shapes"].mutable_list()->add_shape();
  for (int64_t size : {-1, 56, 56, 64}) shape->add_dim()->set_size(size);

  // Only indices 0, 8, 16 and so on carry a constant, so one node in eight adds 4096 bytes of raw
  // tensor content.
  if (index % 8 == 0) {  // a constant holding 1024 float weights
    std::uniform_real_distribution<float> weight(-1.0f, 1.0f);
    std::vector<float> values(1024);
    for (float& value : values) value = weight(rng);
    tensorflow::TensorProto* tensor = attr["value"].mutable_tensor();
    tensor->set_dtype(tensorflow::DT_FLOAT);
    for (int64_t size : {16, 64}) tensor->mutable_tensor_shape()->add_dim()->set_size(size);
    tensor->set_tensor_content(values.data(), values.size() * sizeof(float));
  }
}

// Writes a SavedModel of about `megabytes` MB to `path`.
void writeLargeModel(const fs::path& path, double megabytes) {
  tensorflow::SavedModel model;
  model.set_saved_model_schema_version(1);
  tensorflow::MetaGraphDef* meta = model.add_meta_graphs();
  meta->mutable_meta_info_def()->add_tags("serve");
  meta->mutable_meta_info_def()->set_tensorflow_version("2.14.0");
  tensorflow::GraphDef* graph = meta->mutable_graph_def();
  graph->mutable_versions()->set_producer(1395);
  tensorflow::SignatureDef& signature = (*meta->mutable_signature_def())["serving_default"];
  signature.set_method_name("tensorflow/serving/predict");
  tensorflow::TensorInfo& input = (*signature.mutable_inputs())["images"];
  input.set_name("serving_default_images:0");
  input.set_dtype(tensorflow::DT_FLOAT);

  // A fixed seed gives the same model bytes for the same size on every invocation.
  std::mt19937 rng(7);
  // The target is in decimal megabytes: the default 40 means 40,000,000 bytes.
  const size_t target = static_cast<size_t>(megabytes * 1e6);
  size_t size = 0;
  // Nodes are added until the running estimate reaches the target, so the file ends slightly over
  // it. With a target of 0 no node is written. The report later uses the file's actual size.
  for (int index = 0; size < target; ++index) {
    addNode(graph, index, rng);
    size += graph->node(index).ByteSizeLong() + 4;
  }
  std::ofstream file(path, std::ios::binary);
  if (!model.SerializeToOstream(&file)) throw std::runtime_error("cannot write " + path.string());
}

// Child mode: the export core alone.
int exportCore(const char* modelPath) {
  // Only the savedModelJson call is timed, so process start-up and printing are not counted.
  const auto start = std::chrono::steady_clock::now();
  const std::string json = graphport::savedModelJson(modelPath);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // This line must stay "SECONDS BYTES": runChild reads both fields back with "%lf %lf".
  std::printf("%.6f %zu\n", seconds, json.size());
  return 0;
}

struct ChildRun {
  double seconds;       // as the child measured its export
  // This is a double because runChild parses the child's integer byte count with %lf.
  double jsonBytes;
  double peakMegabytes; // the child's maximum resident set
};

// Runs `argv` with its output on a pipe; nothing when it fails.
std::optional<ChildRun> runChild(const std::vector<std::string>& args) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, standard output becomes the pipe's write end, and the read end is closed there.
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its own write end before reading. Otherwise read never sees end-of-file
  // and the loop below blocks after the child exits.
  close(pipeEnds[1]);
  std::string output;
  char buffer[256];
  // The output is read to end-of-file before wait4. A child that fills the pipe then never blocks
  // waiting for a reader that is itself waiting for the child to exit.
  for (ssize_t got; spawned == 0 && (got = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) {
    output.append(buffer, got);
  }
  close(pipeEnds[0]);
  // Both pipe ends are already closed here, so a failed spawn leaks nothing.
  if (spawned != 0) return std::nullopt;
  int status = 0;
  rusage usage{};
  // wait4 gives the resource usage of this one child, so its peak memory is measured apart from
  // the parent and the other sides.
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  ChildRun run{};
  if (std::sscanf(output.c_str(), "%lf %lf", &run.seconds, &run.jsonBytes) != 2) {
    return std::nullopt;
  }
  run.peakMegabytes = usage.ru_maxrss / 1024.0;  // kilobytes on Linux
  return run;
}

// Once failed is set it stays set. Later rounds skip the side, and it is reported as unavailable
// even if earlier runs succeeded.
struct Side {
  const char* name;
  std::vector<std::string> command;
  std::vector<ChildRun> runs;
  bool failed = false;
};

// The vector is taken by copy, so the caller's order is kept. With an even count this picks the
// upper middle value: for four values, the one at index 2. Callers must not pass an empty vector;
// summarise checks for that first.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Child mode is checked before option parsing, so a re-executed child never reads the benchmark
  // flags.
  if (argc == 3 && std::strcmp(argv[1], "--export-core") == 0) return exportCore(argv[2]);

  double megabytes = 40;
  int runs = 3;
  std::string python = GRAPHPORT_BENCH_PYTHON;
  // Flags are read in pairs. A final flag without a value is ignored, and an unparsable
  // --megabytes gives 0, which writes a model with no nodes.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--megabytes") == 0) megabytes = std::atof(argv[i + 1]);
    else if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    else if (std::strcmp(argv[i], "--python") == 0) python = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: %s [--megabytes N] [--runs R] [--python PATH]\n", argv[0]);
      return 2;
    }
  }

  std::string folder = (fs::temp_directory_path() / "graphport_bench_XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) return 1;
  const fs::path model = fs::path(folder) / "saved_model.pb";
  writeLargeModel(model, megabytes);
  const double fileMegabytes = fs::file_size(model) / 1e6;
  std::printf("SavedModel of %.1f MB, %d run(s) per side, interleaved; median time, "
              "largest peak memory\n\n",
              fileMegabytes, runs);

  // The path of this very binary, run again below in --export-core mode.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<Side> sides = {
      {"core (C++)", {self, "--export-core", model.string()}, {}},
      {"module (C++)", {GRAPHPORT_BENCH_MODULE_CHILD, GRAPHPORT_MODULE_FILE, model.string()}, {}},
      {"python json_format",
       {python, GRAPHPORT_BENCH_PYTHON_SCRIPT, GRAPHPORT_PYTHON_DIR, model.string()},
       {}},
  };
  // The sides take turns, one run each per round, so changes in the machine's load fall on every
  // side alike.
  for (int run = 0; run < runs; ++run) {
    for (Side& side : sides) {
      if (side.failed) continue;
      if (auto result = runChild(side.command)) side.runs.push_back(*result);
      else side.failed = true;
    }
  }
  // The model is deleted only after every side's last run.
  fs::remove_all(folder);

  struct Summary {
    double seconds, rate, peak;
  };
  auto summarise = [&](const Side& side) -> std::optional<Summary> {
    if (side.failed || side.runs.empty()) return std::nullopt;
    std::vector<double> seconds;
    double peak = 0;
    for (const ChildRun& run : side.runs) {
      seconds.push_back(run.seconds);
      peak = std::max(peak, run.peakMegabytes);
    }
    const double time = median(seconds);
    // Throughput is the input file's size over the median time; the JSON's size plays no part.
    return Summary{time, fileMegabytes / time, peak};
  };
  // If the Python side failed, this is empty and the ratio columns are left off every row.
  const std::optional<Summary> baseline = summarise(sides.back());

  std::printf("%-20s %9s %9s %9s %9s %11s %12s\n", "side", "seconds", "MB/s", "peak MB",
              "JSON MB", "speed x py", "memory x py");
  for (const Side& side : sides) {
    const std::optional<Summary> summary = summarise(side);
    if (!summary) {
      std::printf("%-20s unavailable: %s failed\n", side.name, side.command.front().c_str());
      continue;
    }
    std::printf("%-20s %9.3f %9.1f %9.1f %9.1f", side.name, summary->seconds, summary->rate,
                summary->peak, side.runs.front().jsonBytes / 1e6);
    if (baseline) {
      // A speed ratio above 1 means faster than Python; a memory ratio below 1 means a smaller
      // peak.
      std::printf(" %11.2f %12.2f", summary->rate / baseline->rate, summary->peak / baseline->peak);
    }
    std::printf("\n");
  }
  return 0;
}
