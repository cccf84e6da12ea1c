// GraphBytes: a TrackableObjectGraph written field by field, for object
// graphs too large or too broken for text format (tests and the fuzz
// target).  Owns its bytes; one thread.
#ifndef TESTS_TFINSPECT_GRAPH_BYTES_H_
#define TESTS_TFINSPECT_GRAPH_BYTES_H_

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tfinspect::testing {

// Builds TrackableObjectGraph bytes by hand. Each node() call appends one node as field 1 and
// counts it. Child and slot node numbers are written as given and never checked against count(),
// so references may point past the end.
class GraphBytes {
 public:
  struct Child {
    int64_t node;
    std::string name;
  };
  struct Slot {
    int64_t original;
    std::string name;
    int64_t value;
  };

  // Appends a node; `variableKey` non-empty makes it a variable.
  GraphBytes& node(const std::vector<Child>& children, const std::string& variableKey = "",
                   const std::vector<Slot>& slots = {}) {
    // Each nested message is encoded into its own string first, because a length-delimited field
    // needs its length before its contents.
    std::string object;
    {
      // A CodedOutputStream may buffer until it is destroyed. These inner blocks end the streams
      // before their strings are used.
      google::protobuf::io::StringOutputStream stream(&object);
      google::protobuf::io::CodedOutputStream out(&stream);
      for (const Child& child : children) {
        std::string reference;
        {
          google::protobuf::io::StringOutputStream s(&reference);
          google::protobuf::io::CodedOutputStream r(&s);
          // Tag for field 1 with the varint wire type.
          r.WriteTag(1 << 3 | 0);
          // A negative node number becomes a 10-byte varint through the uint64 cast, which allows
          // out-of-range ids in broken graphs.
          r.WriteVarint64(static_cast<uint64_t>(child.node));
          writeString(r, 2, child.name);
        }
        writeString(out, 1, reference);
      }
      if (!variableKey.empty()) {
        std::string attribute;
        {
          google::protobuf::io::StringOutputStream s(&attribute);
          google::protobuf::io::CodedOutputStream a(&s);
          // The attribute's name goes in field 1 and its checkpoint key in field 3.
          writeString(a, 1, "VARIABLE_VALUE");
          writeString(a, 3, variableKey);
        }
        writeString(out, 2, attribute);
      }
      // Each slot becomes field 3 of the object, holding the original variable's node, the slot
      // name and the slot variable's node (field 3 within it).
      for (const Slot& slot : slots) {
        std::string reference;
        {
          google::protobuf::io::StringOutputStream s(&reference);
          google::protobuf::io::CodedOutputStream r(&s);
          r.WriteTag(1 << 3 | 0);
          r.WriteVarint64(static_cast<uint64_t>(slot.original));
          writeString(r, 2, slot.name);
          r.WriteTag(3 << 3 | 0);
          r.WriteVarint64(static_cast<uint64_t>(slot.value));
        }
        writeString(out, 3, reference);
      }
    }
    // StringOutputStream appends to bytes_, so earlier nodes stay in place.
    google::protobuf::io::StringOutputStream stream(&bytes_);
    google::protobuf::io::CodedOutputStream out(&stream);
    writeString(out, 1, object);
    ++count_;
    return *this;
  }

  const std::string& bytes() const { return bytes_; }
  int count() const { return count_; }

 private:
  static void writeString(google::protobuf::io::CodedOutputStream& out, int field,
                          const std::string& text) {
    // Wire type 2 is length-delimited: the tag, then the size as a varint, then the raw bytes.
    out.WriteTag(static_cast<uint32_t>(field) << 3 | 2);
    out.WriteVarint64(text.size());
    out.WriteString(text);
  }

  std::string bytes_;
  int count_ = 0;
};

}  // namespace tfinspect::testing

#endif  // TESTS_TFINSPECT_GRAPH_BYTES_H_
