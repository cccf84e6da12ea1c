/* The host's classic C array interface, as modules see it.
 *
 * A qaArray is a real n-dimensional array with one element class and one
 * column-major data block.  Arrays created here belong to the caller until
 * they are stored in an output slot, which hands them to the host.  An
 * array is used by one thread at a time (the one that entered the module,
 * or a worker it hands the data to); different calls may run at once on
 * different threads, each with its own arrays. */
#ifndef VELMAR_QA_H_
#define VELMAR_QA_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QA_EXPORT __attribute__((visibility("default")))

/* Version of the array interface: numeric data in one column-major block. */
#define QA_ARRAY_API_VERSION 0x08000000
/* Release code of the host this layer stands for. */
#define QA_HOST_RELEASE 0x00260100

typedef struct qaArray_tag qaArray;

typedef enum qaClassID {
  qaUNKNOWN_CLASS = 0,
  qaDOUBLE_CLASS,
  qaSINGLE_CLASS,
  qaINT8_CLASS,
  qaUINT8_CLASS,
  qaINT16_CLASS,
  qaUINT16_CLASS,
  qaINT32_CLASS,
  qaUINT32_CLASS,
  qaINT64_CLASS,
  qaUINT64_CLASS,
  qaLOGICAL_CLASS, /* one byte per element, 0 or 1 */
  qaCHAR_CLASS     /* UTF-16 code units */
} qaClassID;

typedef enum qaComplexity { qaREAL = 0, qaCOMPLEX = 1 } qaComplexity;

/* Creation.  Dimension lists shorter than two are padded with 1; trailing
 * singleton dimensions beyond the second are dropped.  Return null when the
 * class is unknown, the complexity is not real, or memory is exhausted. */
QA_EXPORT qaArray* qaCreateNumericArray(size_t ndim, const size_t* dims,
                                        qaClassID classID, qaComplexity complexity);
QA_EXPORT qaArray* qaCreateUninitNumericArray(size_t ndim, const size_t* dims,
                                              qaClassID classID, qaComplexity complexity);
QA_EXPORT qaArray* qaCreateDoubleMatrix(size_t m, size_t n, qaComplexity complexity);
QA_EXPORT qaArray* qaCreateDoubleScalar(double value);
/* A 1-by-N character array holding the given UTF-16 code units. */
QA_EXPORT qaArray* qaCreateCharArrayFromUtf16(const char16_t* units, size_t count);
QA_EXPORT qaArray* qaDuplicateArray(const qaArray* array);
QA_EXPORT void qaDestroyArray(qaArray* array);

/* Access. */
QA_EXPORT qaClassID qaGetClassID(const qaArray* array);
/* The class name as the host writes it: "double", "single", "int8", ...,
 * "uint64", "logical", "char"; "unknown" otherwise. */
QA_EXPORT const char* qaGetClassName(const qaArray* array);
QA_EXPORT size_t qaGetElementSize(const qaArray* array);
QA_EXPORT size_t qaGetNumberOfDimensions(const qaArray* array);
QA_EXPORT const size_t* qaGetDimensions(const qaArray* array);
QA_EXPORT size_t qaGetM(const qaArray* array);
/* Product of the dimensions after the first. */
QA_EXPORT size_t qaGetN(const qaArray* array);
QA_EXPORT size_t qaGetNumberOfElements(const qaArray* array);
QA_EXPORT int qaIsComplex(const qaArray* array);
/* The data block; null for an empty array. */
QA_EXPORT void* qaGetData(const qaArray* array);
/* The first element converted to double; NaN for an empty array. */
QA_EXPORT double qaGetScalar(const qaArray* array);

/* Errors of classic entries: records an error for the current call.  The
 * entry returns right after; the host then discards the outputs and raises
 * the error to the caller.  The identifier may be empty. */
QA_EXPORT void qaReportError(const char* identifier, const char* message);

/* The host's message catalogue: the text for catalogue:key, or null. */
QA_EXPORT const char* qaCatalogueMessage(const char* catalogue, const char* key);

/* Module location service: writes the UTF-16 path of the loaded file that
 * holds `address` (at most `capacity` units, not terminated) and returns its
 * full length; 0 when no loaded file holds the address. */
QA_EXPORT size_t qaModuleFilePath(const void* address, char16_t* buffer, size_t capacity);

/* Pipeline libraries (see velmar/module/pipeline_binder.h): opens lib<name>.so in the
 * folder `directory` (UTF-16, `length` units) with local symbol binding.
 * Returns null on failure and writes the reason to `error` (at most
 * `capacity` bytes, terminated). */
QA_EXPORT void* qaPipelineLibraryOpen(const char* name, const char16_t* directory, size_t length,
                                      char* error, size_t capacity);
/* The address of the entry <prefix><className>, or null when there is none. */
QA_EXPORT void* qaPipelineLibraryEntry(void* library, const char* prefix, const char* className);
QA_EXPORT void qaPipelineLibraryClose(void* library);

/* Handles of function objects (object entry); the host counts the live ones. */
QA_EXPORT void* qexGetFunctionImpl(void);
QA_EXPORT void qexDestroyFunctionImpl(void* handle);

/* Host-side diagnostics: the number of live function-object handles. */
QA_EXPORT long qaLiveFunctionImplCount(void);

/* Entry points by number.
 *
 * There are two ways into this interface, and each kind of caller uses one.
 * Classic entries and host-side code call the functions above by name: the
 * dynamic linker binds them when the module is loaded, and a module that
 * names a function this host lacks fails to load, naming it.  The C++ object
 * layer that modules compile in (velmar/module/array.h, qex_function.h,
 * message_id.h) resolves each function by number through qaResolveEntryPoint
 * instead, once, on first use, and keeps the address for the life of the
 * process.  A number is the stable part of the interface: it keeps meaning
 * the same operation while the function behind it may be renamed or
 * versioned, so object-entry modules built against an older layer keep
 * loading; numbers are only ever added, never reused.  And a function the
 * host does not offer is reported when, and only if, a call first needs it,
 * as that call's error, rather than as a load failure of the whole module.
 * Returns null for an unknown number. */
typedef enum qaEntryPoint {
  qaEP_CREATE_NUMERIC = 1,
  qaEP_CREATE_UNINIT_NUMERIC,
  qaEP_CREATE_CHAR_UTF16,
  qaEP_DUPLICATE,
  qaEP_DESTROY,
  qaEP_GET_CLASS_ID,
  qaEP_GET_NUMBER_OF_DIMENSIONS,
  qaEP_GET_DIMENSIONS,
  qaEP_GET_NUMBER_OF_ELEMENTS,
  qaEP_GET_DATA,
  qaEP_CATALOGUE_MESSAGE,
  qaEP_FUNCTION_IMPL,
  qaEP_DESTROY_FUNCTION_IMPL
} qaEntryPoint;
QA_EXPORT void* qaResolveEntryPoint(int number);

#ifdef __cplusplus
}
#endif

#endif /* VELMAR_QA_H_ */
