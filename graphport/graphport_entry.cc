// The exports of graphport.so: the object entry for QexFunction and the
// array-interface version the module was built for.
#include "graphport/qex_function.h"
#include "velmar/module/qex.h"

QEX_DEFINE_OBJECT_ENTRY(graphport::QexFunction)
QEX_DEFINE_API_VERSION()
