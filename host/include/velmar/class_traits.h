// The element classes of host arrays in one table: for each class its id,
// the name the host writes, the C++ type that names it, the type an element
// is stored as, its size and the kind of value it holds.  Everything that
// maps classes to element types uses this table: the host's arrays, the
// object API modules use, the host fronts (velmar-run, .npy files, tests)
// and the pipeline descriptors.  Constant data: any thread may use it.
#ifndef VELMAR_CLASS_TRAITS_H_
#define VELMAR_CLASS_TRAITS_H_

#include <cstddef>
#include <cstdint>

#include "velmar/qa.h"

// X(id, type, storage, name, kind) for every class.  `storage` differs from
// `type` only for logical arrays, whose one-byte elements are read as bytes
// (any value but 0 is true).
#define VELMAR_FOR_EACH_CLASS(X)                                 \
  X(qaDOUBLE_CLASS, double, double, "double", kFloat)            \
  X(qaSINGLE_CLASS, float, float, "single", kFloat)              \
  X(qaINT8_CLASS, int8_t, int8_t, "int8", kSigned)               \
  X(qaUINT8_CLASS, uint8_t, uint8_t, "uint8", kUnsigned)         \
  X(qaINT16_CLASS, int16_t, int16_t, "int16", kSigned)           \
  X(qaUINT16_CLASS, uint16_t, uint16_t, "uint16", kUnsigned)     \
  X(qaINT32_CLASS, int32_t, int32_t, "int32", kSigned)           \
  X(qaUINT32_CLASS, uint32_t, uint32_t, "uint32", kUnsigned)     \
  X(qaINT64_CLASS, int64_t, int64_t, "int64", kSigned)           \
  X(qaUINT64_CLASS, uint64_t, uint64_t, "uint64", kUnsigned)     \
  X(qaLOGICAL_CLASS, bool, uint8_t, "logical", kLogical)         \
  X(qaCHAR_CLASS, char16_t, char16_t, "char", kCharacter)

namespace velmar {

static_assert(sizeof(bool) == 1, "logical elements are one byte");

enum class ElementKind { kFloat, kSigned, kUnsigned, kLogical, kCharacter };

struct ClassTraits {
  qaClassID id;
  const char* name;    // "double", "single", "int8", ..., "logical", "char"
  size_t elementSize;  // bytes
  ElementKind kind;
};

#define VELMAR_CLASS_TRAITS_ROW(id, type, storage, name, kind) \
  ClassTraits{id, name, sizeof(storage), ElementKind::kind},
inline constexpr ClassTraits kClassTable[] = {VELMAR_FOR_EACH_CLASS(VELMAR_CLASS_TRAITS_ROW)};
#undef VELMAR_CLASS_TRAITS_ROW

// The row of `id`, or null for an id the host does not know.
constexpr const ClassTraits* findClass(qaClassID id) {
  for (const ClassTraits& traits : kClassTable) {
    if (traits.id == id) return &traits;
  }
  return nullptr;
}

// The letter of numpy's type code for a kind of element ('f', 'i', 'u' or
// 'b'), which with the element size names its dtype ("f8", "b1"); 0 for
// characters, which numpy does not hold as UTF-16.
constexpr char numpyTypeLetter(ElementKind kind) {
  switch (kind) {
    case ElementKind::kFloat: return 'f';
    case ElementKind::kSigned: return 'i';
    case ElementKind::kUnsigned: return 'u';
    case ElementKind::kLogical: return 'b';
    default: return 0;
  }
}

// ClassOf<T>::id: the class whose elements have C++ type T.
template <class T>
struct ClassOf;
#define VELMAR_CLASS_OF(classId, type, storage, name, kind) \
  template <>                                               \
  struct ClassOf<type> {                                    \
    static constexpr qaClassID id = classId;                \
  };
VELMAR_FOR_EACH_CLASS(VELMAR_CLASS_OF)
#undef VELMAR_CLASS_OF

template <class T>
constexpr qaClassID classOf() {
  return ClassOf<T>::id;
}

// What visitClass passes: `type` is the element's storage type.
template <class T>
struct ElementTag {
  using type = T;
};

// Calls visitor(ElementTag<S>{}), S the storage type of class `id`, and
// returns true; returns false without calling it for an unknown class.
template <class Visitor>
bool visitClass(qaClassID id, Visitor&& visitor) {
  switch (id) {
#define VELMAR_VISIT_CLASS(classId, type, storage, name, kind) \
  case classId:                                                \
    visitor(ElementTag<storage>{});                            \
    return true;
    VELMAR_FOR_EACH_CLASS(VELMAR_VISIT_CLASS)
#undef VELMAR_VISIT_CLASS
    default:
      return false;
  }
}

}  // namespace velmar

#endif  // VELMAR_CLASS_TRAITS_H_
