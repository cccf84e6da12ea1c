/*
 * Maps DataType numbers to a fixed table of name, stored width and numpy code. Reference types are
 * folded onto their base by subtracting 100, and out-of-range values fall back to the invalid row.
 */
#include "tfinspect/dtypes.h"

namespace tfinspect {
namespace {

// Reference types are numbered as their base type plus this offset.
constexpr int32_t kRefOffset = 100;

// By DataType value (types.proto).  Quantized types are stored as the
// integers they wrap; bfloat16 has no numpy type and is converted on output.
constexpr DtypeInfo kDtypes[] = {
    {nullptr, 0, nullptr},            // 0 DT_INVALID
    {"DT_FLOAT", 4, "f4"},            // 1
    {"DT_DOUBLE", 8, "f8"},           // 2
    {"DT_INT32", 4, "i4"},            // 3
    {"DT_UINT8", 1, "u1"},            // 4
    {"DT_INT16", 2, "i2"},            // 5
    {"DT_INT8", 1, "i1"},             // 6
    {"DT_STRING", 0, nullptr},        // 7
    {"DT_COMPLEX64", 8, "c8"},        // 8
    {"DT_INT64", 8, "i8"},            // 9
    {"DT_BOOL", 1, "b1"},             // 10
    {"DT_QINT8", 1, "i1"},            // 11
    {"DT_QUINT8", 1, "u1"},           // 12
    {"DT_QINT32", 4, "i4"},           // 13
    {"DT_BFLOAT16", 2, nullptr},      // 14
    {"DT_QINT16", 2, "i2"},           // 15
    {"DT_QUINT16", 2, "u2"},          // 16
    {"DT_UINT16", 2, "u2"},           // 17
    {"DT_COMPLEX128", 16, "c16"},     // 18
    {"DT_HALF", 2, "f2"},             // 19
    {"DT_RESOURCE", 0, nullptr},      // 20
    {"DT_VARIANT", 0, nullptr},       // 21
    {"DT_UINT32", 4, "u4"},           // 22
    {"DT_UINT64", 8, "u8"},           // 23
    {"DT_FLOAT8_E5M2", 1, nullptr},   // 24
    {"DT_FLOAT8_E4M3FN", 1, nullptr}, // 25
};

}  // namespace

// Only values strictly above 100 are shifted, so 100 itself stays 100 and reads as unknown.
// Example: 101 gives 1, DT_FLOAT.
int32_t baseDtype(int32_t dtype) { return dtype > kRefOffset ? dtype - kRefOffset : dtype; }

DtypeInfo dtypeInfo(int32_t dtype) {
  const int32_t base = baseDtype(dtype);
  // Row 0 serves zero, negatives and values past the table, giving {null, 0, null}. Example: 126
  // becomes 26, past the last row.
  if (base <= 0 || base >= static_cast<int32_t>(sizeof kDtypes / sizeof kDtypes[0])) {
    return kDtypes[0];
  }
  return kDtypes[base];
}

std::string dtypeName(int32_t dtype) {
  // 0 is named directly because its row has a null name. Other unknown values print the number
  // passed in rather than the base, for example "DT_126".
  if (dtype == 0) return "DT_INVALID";
  const DtypeInfo info = dtypeInfo(dtype);
  return info.name != nullptr ? info.name : "DT_" + std::to_string(dtype);
}

}  // namespace tfinspect
