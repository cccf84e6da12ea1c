/* Module entry points the host looks for in a loaded module.
 *
 * Every module exports qexfilerequiredapiversion (QEX_DEFINE_API_VERSION
 * writes it) and either the classic entry qexFunction or the three exports
 * of the object entry.  Calls may overlap on different threads, two calls
 * of the same entry (and function object) included: an entry keeps no
 * per-call state outside the call, and changes process-wide settings only
 * under a counting guard that restores them when the last call is done. */
#ifndef VELMAR_MODULE_QEX_H_
#define VELMAR_MODULE_QEX_H_

#include "velmar/qa.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QEX_EXPORT __attribute__((visibility("default")))

typedef void (*qexRequiredApiVersionFn)(int* hostRelease, int* arrayApiVersion);

/* Classic entry: the module stores its results in outputs[0..]; the host
 * owns them afterwards.  Errors go through qaReportError. */
typedef void (*qexFunctionFn)(int outputCount, qaArray* outputs[], int inputCount,
                              const qaArray* inputs[]);

/* Object entry.  The host passes these sinks; a module reports an error with
 * (message, identifier) and hands its results, whose ownership passes to the
 * host, to the output sink. */
typedef struct qexErrorSink {
  void* context;
  void (*raise)(void* context, const char* message, const char* identifier);
} qexErrorSink;

typedef struct qexOutputSink {
  void* context;
  void (*deliver)(void* context, int count, qaArray** arrays);
} qexOutputSink;

typedef void* (*qexCreateQexFunctionFn)(const qexErrorSink* errors);
typedef void (*qexDestroyQexFunctionFn)(void* function, const qexErrorSink* errors);
typedef void (*qexFunctionAdapterFn)(int requestedCount, int slotCount, int inputCount,
                                     const qaArray* const* inputs, void* function,
                                     const qexOutputSink* outputs, const qexErrorSink* errors);

#ifdef __cplusplus
}
#define QEX_EXTERN_C extern "C"
#else
#define QEX_EXTERN_C
#endif

/* Defines qexfilerequiredapiversion for the module that expands it. */
#define QEX_DEFINE_API_VERSION()                                                     \
  QEX_EXTERN_C QEX_EXPORT void qexfilerequiredapiversion(int* hostRelease,         \
                                                         int* arrayApiVersion) {   \
    *hostRelease = QA_HOST_RELEASE;                                                \
    *arrayApiVersion = QA_ARRAY_API_VERSION;                                       \
  }

#endif /* VELMAR_MODULE_QEX_H_ */
