/* The host's thread limit, as modules see it: the most threads a host front
 * wants a module call to use for work outside its parallel loops (such as
 * the thread count of a BLAS library).  Any thread may ask. */
#ifndef VELMAR_MODULE_THREAD_LIMIT_H_
#define VELMAR_MODULE_THREAD_LIMIT_H_

#include "velmar/qa.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The limit; 0 when the host sets none. */
QA_EXPORT int qaThreadLimit(void);

#ifdef __cplusplus
}
#endif

#endif /* VELMAR_MODULE_THREAD_LIMIT_H_ */
