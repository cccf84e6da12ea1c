/*
 * Builds the variable list of a tensor bundle in the Checkpoint constructor. It reads every index
 * entry into plain Entry values, sorts them into ordinary entries, slice entries (keys starting
 * with a zero byte) and the object-graph entry, and parses the header stored under the empty key.
 * With an object graph it reads that tensor from its shard, checks it and maps keys to graph
 * paths. Each ordinary entry becomes a Variable whose parts are vetted against dtype widths, shard
 * ranges and, for partitioned variables, slice bounds, overlap and coverage. Paths are then
 * deduplicated, sorted and indexed in byPath_ and byKey_ for find(), while shard() opens shard
 * files lazily and caches them in shards_.
 */
#include "tfinspect/checkpoint.h"

#include <google/protobuf/io/coded_stream.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <utility>

#include "graphport/checkpoint/bundle_table.h"
#include "graphport/checkpoint/shard_file.h"
#include "graphport/checkpoint/tensor_checksum.h"
#include "tfinspect/dtypes.h"
#include "tfinspect/error.h"
#include "tfinspect/locate.h"
#include "tfinspect/object_graph.h"
#include "tfinspect/schema.h"

namespace tfinspect {
namespace {

// The key of the object-graph entry, which is read separately and never listed as a variable.
constexpr char kObjectGraphKey[] = "_CHECKPOINTABLE_OBJECT_GRAPH";
// Compared with the header's endianness field to set bigEndian_.
constexpr int kBigEndian = 1;  // BundleHeaderProto.Endianness.BIG
// Pairwise overlap checks are quadratic in the slice count.
constexpr int kMaxSlices = 4096;

// Both helpers are [[noreturn]], so code after a failed check never runs; for example,
// stored->second is only read once the lookup has succeeded.
[[noreturn]] void bad(const std::string& what) { throw Error(ErrorId::kBadCheckpoint, what); }
[[noreturn]] void badPartition(const std::string& what) {
  throw Error(ErrorId::kBadPartition, what);
}

// Product of `dims`, or none when it overflows int64.
std::optional<int64_t> product(const std::vector<int64_t>& dims) {
  // Starting at 1 makes an empty shape (a scalar) count one element. Example: {3, 0, 5} gives 0,
  // and {2^40, 2^40} overflows and gives nullopt.
  int64_t count = 1;
  for (int64_t dim : dims) {
    if (__builtin_mul_overflow(count, dim, &count)) return std::nullopt;
  }
  return count;
}

// An index entry as plain values.
struct Entry {
  int32_t dtype = 0;
  std::vector<int64_t> shape;
  int32_t shard = 0;
  int64_t offset = 0;
  int64_t size = 0;
  uint32_t crc32c = 0;  // masked
  // Each inner vector holds one extent per dimension; a length of -1 means the extent had no
  // length field.
  std::vector<std::vector<SliceExtent>> slices;  // a partitioned variable's slices
};

// Parses one BundleEntryProto and rejects an unknown rank, negative dimensions and shapes whose
// element count overflows int64. `key` is used only in messages.
Entry decodeEntry(const std::string& key, std::string_view bytes) {
  const auto message = parseMessage("tensorflow.BundleEntryProto", bytes, Strings::kAnyBytes);
  if (!message) bad("The index entry of " + key + " does not parse");
  Entry entry;
  entry.dtype = static_cast<int32_t>(intField(*message, "dtype"));
  const Message& shape = messageField(*message, "shape");
  if (intField(shape, "unknown_rank") != 0) bad("Entry " + key + " has an unknown rank");
  for (int d = 0; d < repeatedSize(shape, "dim"); ++d) {
    const int64_t size = intField(repeatedMessage(shape, "dim", d), "size");
    if (size < 0) bad("Entry " + key + " has a dimension of size " + std::to_string(size));
    entry.shape.push_back(size);
  }
  // This check is what makes the later *product(...) dereferences valid for every entry and slice
  // shape.
  if (!product(entry.shape)) bad("Entry " + key + " has more elements than can be counted");
  entry.shard = static_cast<int32_t>(intField(*message, "shard_id"));
  entry.offset = intField(*message, "offset");
  entry.size = intField(*message, "size");
  entry.crc32c = static_cast<uint32_t>(intField(*message, "crc32c"));
  for (int s = 0; s < repeatedSize(*message, "slices"); ++s) {
    const Message& slice = repeatedMessage(*message, "slices", s);
    std::vector<SliceExtent>& extents = entry.slices.emplace_back();
    for (int e = 0; e < repeatedSize(slice, "extent"); ++e) {
      const Message& extent = repeatedMessage(slice, "extent", e);
      // A missing length is stored as -1, which the constructor reads as "to the end of the
      // dimension".
      extents.push_back({intField(extent, "start"),
                         hasField(extent, "length") ? intField(extent, "length") : -1});
    }
  }
  return entry;
}

// The object graph's string tensor: varint length, 4 checksum bytes, graph.
std::unique_ptr<Message> decodeObjectGraph(const std::string& tensor) {
  google::protobuf::io::CodedInputStream input(reinterpret_cast<const uint8_t*>(tensor.data()),
                                               static_cast<int>(tensor.size()));
  // The varint gives the graph's byte count, and the check after skipping the 4 checksum bytes
  // requires that many bytes to remain, so the substr below cannot run short. Example: a 10-byte
  // tensor whose 1-byte varint says 5 leaves position 5 with 5 bytes remaining and passes.
  uint64_t length = 0;
  if (!input.ReadVarint64(&length) || !input.Skip(4) ||
      length > tensor.size() - static_cast<size_t>(input.CurrentPosition())) {
    bad("The object graph tensor is truncated");
  }
  auto graph = parseMessage("tensorflow.TrackableObjectGraph",
                            std::string_view(tensor).substr(input.CurrentPosition(), length), Strings::kAnyBytes);
  if (!graph) bad("The object graph does not parse");
  return graph;
}

// Two boxes overlap only when their intervals intersect in every dimension; one dimension where
// either ends at or before the other's start separates them. Example: starts {0} and {4} with
// shapes {4} and {4} give 0+4 <= 4, so no overlap. With no dimensions the loop is skipped and the
// result is true.
bool overlaps(const StoredPart& a, const StoredPart& b) {
  for (size_t d = 0; d < a.start.size(); ++d) {
    if (a.start[d] + a.shape[d] <= b.start[d] || b.start[d] + b.shape[d] <= a.start[d]) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Reports 0 for an overflowing shape; shapes that passed decodeEntry do not overflow.
int64_t Variable::elementCount() const { return product(shape).value_or(0); }

// For a partitioned variable this sums the byte sizes of its slices.
int64_t Variable::storedBytes() const {
  int64_t bytes = 0;
  for (const StoredPart& part : parts) bytes += part.size;
  return bytes;
}

// Works in phases: collect entries, parse the header, load the object graph, build and vet the
// variables, check that graph names exist, settle path collisions, then sort and index. The first
// fault throws through bad or badPartition.
Checkpoint::Checkpoint(const std::string& path) : indexPath_(locateCheckpointIndex(path)) {
  std::optional<graphport::BundleTable> table;
  std::vector<std::pair<std::string, Entry>> entries;
  std::map<std::string, Entry> sliceEntries;
  std::optional<Entry> graphEntry;
  std::optional<std::string> headerBytes;
  try {
    table.emplace(indexPath_);
    // The header lives under the empty key; forEach skips that key so the header is never decoded
    // as an entry.
    headerBytes = table->find("");
    table->forEach([&](std::string_view key, std::string_view value) {
      if (key.empty()) return;
      const std::string name(key);
      // Slice keys start with a zero byte; no variable name does.
      if (key[0] == '\0') {
        sliceEntries.emplace(name, decodeEntry("a slice", value));
      } else if (key == kObjectGraphKey) {
        graphEntry = decodeEntry(name, value);
      } else {
        entries.emplace_back(name, decodeEntry(name, value));
      }
    });
  } catch (const Error&) {
    // An Error thrown inside, such as one from decodeEntry, passes unchanged; other exceptions
    // from the table are rewrapped as kBadCheckpoint with the index path.
    throw;
  } catch (const std::exception& e) {
    bad(indexPath_ + ": " + e.what());
  }
  if (!headerBytes) bad(indexPath_ + " has no bundle header (the entry under the empty key)");
  const auto header = parseMessage("tensorflow.BundleHeaderProto", *headerBytes, Strings::kAnyBytes);
  if (!header) bad(indexPath_ + ": the bundle header does not parse");
  const int64_t numShards = intField(*header, "num_shards");
  // Bounding the value here keeps the narrowing to int32_t below lossless.
  if (numShards < 0 || numShards > 99999) {
    bad(indexPath_ + ": the header gives " + std::to_string(numShards) + " shards");
  }
  numShards_ = static_cast<int32_t>(numShards);
  bigEndian_ = intField(*header, "endianness") == kBigEndian;

  // Checks that the part's bytes lie inside its shard.
  auto checkStored = [&](const std::string& key, const Entry& entry) {
    // shard() itself throws when the id is outside 0..numShards_-1 or the file cannot be opened.
    const graphport::ShardFile& file = shard(entry.shard);
    try {
      file.checkRange(entry.offset, entry.size);
    } catch (const Error&) {
      throw;
    } catch (const std::exception& e) {
      bad("Entry " + key + ": " + e.what());
    }
  };
  // Checks that a fixed-width entry stores exactly what its shape needs.
  auto checkSize = [&](const std::string& key, const Entry& entry) {
    // A width of 0 (strings, unknown dtypes) skips the check. Example: DT_FLOAT with shape {3, 4}
    // needs 12 * 4 = 48 bytes, so a size of 47 fails. An overflowing multiplication fails too.
    const size_t width = dtypeInfo(entry.dtype).width;
    int64_t bytes = 0;
    if (width != 0 && (__builtin_mul_overflow(*product(entry.shape), static_cast<int64_t>(width),
                                              &bytes) ||
                       bytes != entry.size)) {
      bad("Entry " + key + " stores " + std::to_string(entry.size) + " bytes but its " +
          dtypeName(entry.dtype) + " shape needs " + std::to_string(bytes));
    }
  };

  // Maps index keys to graph paths; it stays empty without a graph, so every variable then keeps
  // its key as path.
  std::map<std::string, std::string> paths;
  if (graphEntry) {
    hasObjectGraph_ = true;
    // The size must fit in int because CodedInputStream takes an int length.
    if (baseDtype(graphEntry->dtype) != kDtString || !graphEntry->shape.empty() ||
        graphEntry->size > INT_MAX) {
      bad("The object graph entry is not a scalar string of at most 2 GiB");
    }
    // Runs before the read so the read stays inside the shard.
    checkStored(kObjectGraphKey, *graphEntry);
    std::string tensor(static_cast<size_t>(graphEntry->size), '\0');
    const graphport::ShardFile& file = shard(graphEntry->shard);
    try {
      file.read(graphEntry->offset, graphEntry->size, tensor.data());
      // No checksum exactly when the bytes are no string tensor of one
      // element: decodeObjectGraph then says how they fail.
      const std::optional<uint32_t> checksum =
          graphport::stringTensorChecksum(tensor.data(), tensor.size(), 1);
      if (checksum) {
        file.verifyChecksum(
            {kObjectGraphKey, graphEntry->offset, graphEntry->size, graphEntry->crc32c}, *checksum);
      }
    } catch (const std::exception& e) {
      // Error derives from std::exception, so any failure of the read or checksum check, Error or
      // not, becomes kBadCheckpoint with its message.
      bad(e.what());
    }
    paths = variablePaths(*decodeObjectGraph(tensor));
  }

  for (auto& [key, entry] : entries) {
    Variable variable;
    variable.key = key;
    const auto found = paths.find(key);
    // An empty graph path falls back to the key.
    variable.path = found != paths.end() && !found->second.empty() ? found->second : key;
    variable.dtype = entry.dtype;
    variable.shape = entry.shape;
    // A whole variable gets one part with an empty start and the entry's own shape.
    if (entry.slices.empty()) {
      checkSize(key, entry);
      checkStored(key, entry);
      variable.parts.push_back(
          {entry.shard, entry.offset, entry.size, entry.crc32c, {}, entry.shape});
    } else {
      variable.partitioned = true;
      // Caps the slice count before the pairwise overlap loop below.
      if (entry.slices.size() > static_cast<size_t>(kMaxSlices)) {
        badPartition("Variable " + key + " has more than " + std::to_string(kMaxSlices) + " slices");
      }
      for (const auto& extents : entry.slices) {
        if (extents.size() != entry.shape.size()) {
          badPartition("A slice of " + key + " has " + std::to_string(extents.size()) +
                       " dimensions, the variable " + std::to_string(entry.shape.size()));
        }
        StoredPart part;
        for (size_t d = 0; d < extents.size(); ++d) {
          const SliceExtent& e = extents[d];
          // A missing length covers the rest of the dimension, and the check then also demands
          // start 0. Example: for a dimension of 10, start 4 and length 3 passes, while start 8
          // and length 3 fails because 3 > 10 - 8.
          const int64_t length = e.length < 0 ? entry.shape[d] - e.start : e.length;
          if (e.start < 0 || (e.length < 0 && e.start != 0) || length < 0 ||
              e.start > entry.shape[d] || length > entry.shape[d] - e.start) {
            badPartition("A slice of " + key + " reaches outside dimension " + std::to_string(d) +
                         " (start " + std::to_string(e.start) + ", length " +
                         std::to_string(e.length) + ", size " + std::to_string(entry.shape[d]) +
                         ")");
          }
          part.start.push_back(e.start);
          part.shape.push_back(length);
        }
        // The slice entry is looked up by the key that encodeSliceKey builds from the variable key
        // and the raw extents, -1 lengths included.
        const auto stored = sliceEntries.find(encodeSliceKey(key, extents));
        if (stored == sliceEntries.end()) {
          badPartition("A slice of " + key + " has no entry in the index");
        }
        const Entry& slice = stored->second;
        if (slice.dtype != entry.dtype) {
          badPartition("A slice of " + key + " holds " + dtypeName(slice.dtype) +
                       ", the variable " + dtypeName(entry.dtype));
        }
        // The slice's stored shape must equal the lengths computed above.
        if (slice.shape != part.shape) badPartition("A slice of " + key + " has the wrong shape");
        checkSize(key + " (a slice)", slice);
        checkStored(key + " (a slice)", slice);
        part.shard = slice.shard;
        part.offset = slice.offset;
        part.size = slice.size;
        part.maskedCrc32c = slice.crc32c;
        variable.parts.push_back(std::move(part));
      }
      // With every slice inside the variable and no non-empty slices overlapping, the summed
      // counts equal the variable's count exactly when the slices tile it. Example: shape {10}
      // with slices (0, 4) and (4, 6) gives 10; slices (0, 4) and (5, 5) give 9, a gap.
      int64_t covered = 0;
      for (size_t i = 0; i < variable.parts.size(); ++i) {
        covered += *product(variable.parts[i].shape);
        for (size_t j = 0; j < i; ++j) {
          // Empty slices are left out of the overlap test, since overlaps alone would not rule
          // them out.
          if (*product(variable.parts[i].shape) > 0 && *product(variable.parts[j].shape) > 0 &&
              overlaps(variable.parts[i], variable.parts[j])) {
            badPartition("Slices " + std::to_string(j) + " and " + std::to_string(i) + " of " +
                         key + " overlap");
          }
        }
      }
      if (covered != *product(entry.shape)) {
        badPartition("The slices of " + key + " leave gaps (" + std::to_string(covered) + " of " +
                     std::to_string(*product(entry.shape)) + " elements)");
      }
    }
    variables_.push_back(std::move(variable));
  }

  for (const auto& [key, path] : paths) {
    // The entries came in the table's (bytewise) key order.
    const auto at = std::lower_bound(entries.begin(), entries.end(), key,
                                     [](const auto& entry, const std::string& k) { return entry.first < k; });
    // entries holds neither slices nor the object-graph key, so a graph name that matches only
    // those, or nothing at all, fails here.
    if (at == entries.end() || at->first != key) {
      bad("The object graph names " + key + " (at " + path + "), which the index lacks");
    }
  }
  // A graph path may equal another entry's key: such a variable goes by its
  // own key instead, which is unique.
  std::map<std::string, int> uses;
  for (const Variable& variable : variables_) ++uses[variable.path];
  for (Variable& variable : variables_) {
    // Example: if variable "a" has path "x" and variable "x" keeps its key "x" as path, uses["x"]
    // is 2, so "a" goes back to path "a" while "x" keeps its own. Any clash left after this is
    // caught when byPath_ is filled.
    if (uses[variable.path] > 1 && variable.path != variable.key) variable.path = variable.key;
  }
  // byKey_ and byPath_ hold indices into variables_, so they are filled only after this sort.
  std::sort(variables_.begin(), variables_.end(),
            [](const Variable& a, const Variable& b) { return a.path < b.path; });
  for (size_t i = 0; i < variables_.size(); ++i) {
    byKey_.emplace(variables_[i].key, i);
    if (!byPath_.emplace(variables_[i].path, i).second) {
      bad("Two variables are both named " + variables_[i].path);
    }
  }
}

Checkpoint::~Checkpoint() = default;

// Paths are tried first, so a name that is one variable's path and another's key resolves to the
// path.
const Variable& Checkpoint::find(const std::string& name) const {
  auto found = byPath_.find(name);
  if (found != byPath_.end()) return variables_[found->second];
  found = byKey_.find(name);
  if (found == byKey_.end()) {
    throw Error(ErrorId::kNoSuchVariable, "No variable has the path or key " + name + " in " +
                                              indexPath_);
  }
  return variables_[found->second];
}

// Files are opened on first use and kept in shards_ under their id; the returned reference points
// at the object owned there, which no shown code removes.
const graphport::ShardFile& Checkpoint::shard(int32_t shard) {
  if (shard < 0 || shard >= numShards_) {
    bad("Shard " + std::to_string(shard) + " is not one of the " + std::to_string(numShards_) +
        " shards of " + indexPath_);
  }
  auto& file = shards_[shard];
  // A failed open leaves the null pointer that operator[] inserted, so a later call tries again.
  if (!file) {
    try {
      file = std::make_unique<graphport::ShardFile>(
          graphport::bundleShardPath(indexPath_, shard, numShards_));
    } catch (const std::exception& e) {
      bad(e.what());
    }
  }
  return *file;
}

}  // namespace tfinspect
