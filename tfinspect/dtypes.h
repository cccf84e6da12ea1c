// TensorFlow element types (DataType values) as tfinspect reads them: the
// name TensorFlow prints, the stored width, and numpy's type code.
// Constant tables; any thread.
#ifndef TFINSPECT_DTYPES_H_
#define TFINSPECT_DTYPES_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace tfinspect {

inline constexpr int32_t kDtFloat = 1;
inline constexpr int32_t kDtString = 7;
inline constexpr int32_t kDtBfloat16 = 14;

struct DtypeInfo {
  const char* name;       // "DT_FLOAT"; null for a value TensorFlow does not define
  size_t width;           // bytes per stored element; 0 when not fixed-width
  const char* numpyCode;  // numpy type code without byte order ("f4"); null when numpy lacks it
};

// The information for `dtype`; reference types (dtype + 100) are reported
// as their base type.  Unknown values give {null, 0, null}.
DtypeInfo dtypeInfo(int32_t dtype);

// dtypeInfo(dtype).name, or "DT_<number>" for an unknown value.
std::string dtypeName(int32_t dtype);

// The base type of a reference type (dtype + 100), else `dtype`.
int32_t baseDtype(int32_t dtype);

}  // namespace tfinspect

#endif  // TFINSPECT_DTYPES_H_
