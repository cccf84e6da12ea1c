// The "checkpoint" command: reads one variable of a checkpoint's object
// graph and returns its values and rank.
#include "graphport/checkpoint_command.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include "graphport/checkpoint/checkpoint_reader.h"
#include "graphport/checkpoint/tensor_data.h"
#include "graphport/checkpoint/values_array.h"
#include "graphport/message_ids.h"
#include "velmar/module/array.h"

namespace graphport {
namespace {

using vorn_cnn_kerasimporter::keras_importer::SavedModelInvalid;
using vorn_cnn_kerasimporter::keras_importer::UnsupportedVariableDataType;

// The node number: element 0 truncated toward zero, when that fits an
// int32.  NaN, an empty array and values outside the int32 range give none
// (a cast would be undefined).
std::optional<int32_t> nodeNumber(const velmar::data::TypedArray<double>& array) {
  if (array.isEmpty()) return std::nullopt;
  const double value = std::trunc(array[0]);
  if (!(value >= INT32_MIN && value <= INT32_MAX)) return std::nullopt;
  return static_cast<int32_t>(value);
}

}  // namespace

void runCheckpointCommand(velmar::qex::ArgumentList outputs, velmar::qex::ArgumentList inputs,
                          const std::string& indexPath) {
  CheckpointReader reader(indexPath);
  const std::optional<int32_t> node = nodeNumber(inputs[2]);
  if (!node) qaErrMsgId(SavedModelInvalid());

  TensorData tensor;
  bool isVariable = false;
  try {
    isVariable = reader.readVariable(*node, tensor);
  } catch (const std::runtime_error&) {
    qaErrMsgId(SavedModelInvalid());
  }
  if (!isVariable) qaErrMsgId(SavedModelInvalid());
  if (tensor.dtype != kDtFloat && tensor.dtype != kDtDouble) {
    qaErrMsgId(UnsupportedVariableDataType());
  }

  velmar::data::ArrayFactory factory;
  outputs[0] = makeValuesArray(tensor);
  outputs[1] = makeRankScalar(factory, tensor);
}

}  // namespace graphport
