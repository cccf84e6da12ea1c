// Entry points by number, and the handles of function objects.
#include <atomic>

#include "velmar/qa.h"

namespace {

// Live function-object handles; lets the host notice leaked objects.
std::atomic<long> liveFunctionImpls{0};
// Only the address of this byte matters: it is the single handle every qexGetFunctionImpl call
// hands out.
char functionImplToken;

}  // namespace

extern "C" {

// Each call counts one more live object and returns the same shared token, so handles cannot be
// told apart; only matching qexDestroyFunctionImpl calls bring the count back down.
void* qexGetFunctionImpl(void) {
  ++liveFunctionImpls;
  return &functionImplToken;
}

// Any pointer other than the token, null included, is ignored and leaves the count unchanged.
void qexDestroyFunctionImpl(void* handle) {
  if (handle == &functionImplToken) --liveFunctionImpls;
}

long qaLiveFunctionImplCount(void) { return liveFunctionImpls.load(); }

// Maps an entry-point number to the matching function's address, cast to void* so one table serves
// all signatures; unlisted numbers give nullptr, and callers must cast back to the right type.
void* qaResolveEntryPoint(int number) {
  switch (number) {
    case qaEP_CREATE_NUMERIC: return reinterpret_cast<void*>(&qaCreateNumericArray);
    case qaEP_CREATE_UNINIT_NUMERIC: return reinterpret_cast<void*>(&qaCreateUninitNumericArray);
    case qaEP_CREATE_CHAR_UTF16: return reinterpret_cast<void*>(&qaCreateCharArrayFromUtf16);
    case qaEP_DUPLICATE: return reinterpret_cast<void*>(&qaDuplicateArray);
    case qaEP_DESTROY: return reinterpret_cast<void*>(&qaDestroyArray);
    case qaEP_GET_CLASS_ID: return reinterpret_cast<void*>(&qaGetClassID);
    case qaEP_GET_NUMBER_OF_DIMENSIONS: return reinterpret_cast<void*>(&qaGetNumberOfDimensions);
    case qaEP_GET_DIMENSIONS: return reinterpret_cast<void*>(&qaGetDimensions);
    case qaEP_GET_NUMBER_OF_ELEMENTS: return reinterpret_cast<void*>(&qaGetNumberOfElements);
    case qaEP_GET_DATA: return reinterpret_cast<void*>(&qaGetData);
    case qaEP_CATALOGUE_MESSAGE: return reinterpret_cast<void*>(&qaCatalogueMessage);
    case qaEP_FUNCTION_IMPL: return reinterpret_cast<void*>(&qexGetFunctionImpl);
    case qaEP_DESTROY_FUNCTION_IMPL: return reinterpret_cast<void*>(&qexDestroyFunctionImpl);
    default: return nullptr;
  }
}

}  // extern "C"
