// velmar._tf: the tfinspect functions behind velmar.tf.  Listings come as
// the JSON text of velmar-tf's --json output, variables as numpy arrays.
// tfinspect errors become Python exceptions whose text starts with the
// identifier: FileNotFoundError (NotFound), KeyError (NoSuchVariable),
// TypeError (UnsupportedType), ValueError (everything else).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "gil_release.h"
#include "tfinspect/checkpoint.h"
#include "tfinspect/error.h"
#include "tfinspect/listing.h"
#include "tfinspect/saved_model.h"
#include "tfinspect/tensor_stream.h"

namespace py = pybind11;

namespace {

using velmar::python::withoutGil;

// The checkpoint is opened, listed and closed while the GIL is released, so other Python threads
// keep running during the file reads.
std::string listVariablesJson(const std::string& path) {
  std::string json;
  withoutGil([&] { json = tfinspect::variablesJson(tfinspect::Checkpoint(path)); });
  return json;
}

std::string signaturesJson(const std::string& path) {
  std::string json;
  withoutGil([&] { json = tfinspect::signaturesJson(tfinspect::readSignatures(path)); });
  return json;
}

// The Checkpoint is held by pointer outside both GIL-free blocks because `variable` refers into it
// and the stream in the second block reads from it. The numpy array is made between the two
// blocks, with the GIL held, since creating Python objects needs it.
py::array loadVariable(const std::string& path, const std::string& name, bool raw) {
  std::unique_ptr<tfinspect::Checkpoint> checkpoint;
  const tfinspect::Variable* variable = nullptr;
  tfinspect::OutputFormat format;
  withoutGil([&] {
    checkpoint = std::make_unique<tfinspect::Checkpoint>(path);
    variable = &checkpoint->find(name);
    format = tfinspect::outputFormat(*checkpoint, *variable, {raw});
  });
  // The dtype string comes from outputFormat, for example "<f4" for widened bfloat16, and the
  // array's dimensions are the variable's shape.
  py::array array(py::dtype(format.descr), std::vector<py::ssize_t>(variable->shape.begin(),
                                                                   variable->shape.end()));
  char* data = static_cast<char*>(array.mutable_data());
  withoutGil([&] {
    tfinspect::TensorStream stream(*checkpoint, *variable, format);
    int64_t done = 0;
    // Bytes go straight into the array's memory, which lives on as the returned object. A read
    // that returns 0 before stream.size() bytes have arrived means the stored data is shorter than
    // the shape says.
    while (done < stream.size()) {
      const size_t got = stream.read(data + done, static_cast<size_t>(stream.size() - done));
      if (got == 0) {
        throw tfinspect::Error(tfinspect::ErrorId::kBadCheckpoint,
                               variable->path + " ended after " + std::to_string(done) + " of " +
                                   std::to_string(stream.size()) + " bytes");
      }
      done += static_cast<int64_t>(got);
    }
  });
  return array;
}

}  // namespace

PYBIND11_MODULE(_tf, module) {
  module.doc() = "TensorFlow checkpoints and SavedModels read without TensorFlow";
  velmar::python::rememberMainThread();
  // Only tfinspect::Error is handled here; any other exception leaves this translator and is
  // handled by pybind11's other translators.
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const tfinspect::Error& e) {
      // The identifier stays at the front, for example "NotFound: ...", so callers can still tell
      // errors apart when several kinds all arrive as ValueError.
      const std::string text = e.identifier() + ": " + e.what();
      switch (e.id()) {
        case tfinspect::ErrorId::kNotFound:
          PyErr_SetString(PyExc_FileNotFoundError, text.c_str());
          break;
        case tfinspect::ErrorId::kNoSuchVariable:
          PyErr_SetString(PyExc_KeyError, text.c_str());
          break;
        case tfinspect::ErrorId::kUnsupportedType:
          PyErr_SetString(PyExc_TypeError, text.c_str());
          break;
        default:
          PyErr_SetString(PyExc_ValueError, text.c_str());
      }
    }
  });
  module.def("list_variables_json", &listVariablesJson, py::arg("path"));
  module.def("signatures_json", &signaturesJson, py::arg("path"));
  module.def("load_variable", &loadVariable, py::arg("path"), py::arg("name"),
             py::arg("raw") = false);
}
