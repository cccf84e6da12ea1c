/* Arrays over memory the host front lends: a front that already holds its
 * caller's data in the layout a module reads (column-major, one block)
 * passes it to the module without a copy.  For host fronts only; modules
 * never create such arrays. */
#ifndef VELMAR_HOST_LENT_ARRAY_H_
#define VELMAR_HOST_LENT_ARRAY_H_

#include "velmar/qa.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A real array of the given class and dimensions whose elements are the
 * column-major block at `data`, aligned for the class.  The caller keeps the
 * block valid and unchanged while the array lives; the array is read-only:
 * it may only be passed as a module input.  Destroying it leaves the block
 * alone; qaDuplicateArray copies it into an array of its own.  `data` may be
 * null when the array is empty.  Returns null where qaCreateNumericArray
 * would, and for a null block of a non-empty array. */
QA_EXPORT qaArray* qaCreateLentArray(size_t ndim, const size_t* dims, qaClassID classID,
                                     void* data);

#ifdef __cplusplus
}
#endif

#endif /* VELMAR_HOST_LENT_ARRAY_H_ */
