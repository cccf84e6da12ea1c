// The test pipelines: a weighted sum of all input arrays plus a linear ramp
// over the coordinates,
//
//   result(x0, x1[, x2]) = sum_k k * arrays[k-1](x0, x1[, x2])
//                          + offset + step_0*x0 + step_1*x1 [+ step_2*x2],
//
// converted to the result's type (saturating for integer types, truncating
// towards zero).  The reference variant computes in double precision; the
// approximate one (approximate=true) converts every term to single precision
// first and sums in single precision.  On integer-valued data whose sums stay
// below 2^24 both are exact, so tests can predict every element.
//
// Element type, dimension count and the number of arrays are generator
// parameters: arrays.size, arrays.type, arrays.dim, result.type, result.dim.
#include "Halide.h"

namespace {

using namespace Halide;

class WeightedSum : public Generator<WeightedSum> {
 public:
  GeneratorParam<bool> approximate{"approximate", false};

  Input<Buffer<>[]> arrays{"arrays"};
  Input<double> offset{"offset"};
  Input<double> step_0{"step_0"};
  Input<double> step_1{"step_1"};
  Input<double> step_2{"step_2"};
  Output<Buffer<>> result{"result"};

  void generate() {
    const Type sumType = approximate ? Float(32) : Float(64);
    const std::vector<Expr> steps = {cast(sumType, step_0), cast(sumType, step_1),
                                     cast(sumType, step_2)};
    std::vector<Var> coordinates(arrays[0].dimensions());
    std::vector<Expr> at(coordinates.begin(), coordinates.end());

    Expr sum = cast(sumType, offset);
    for (size_t d = 0; d < coordinates.size(); ++d) {
      sum = sum + steps.at(d) * cast(sumType, coordinates[d]);
    }
    for (size_t k = 0; k < arrays.size(); ++k) {
      sum = sum + cast(sumType, static_cast<int>(k + 1)) * cast(sumType, arrays[k](at));
    }
    const Type resultType = result.type();
    result(coordinates) = resultType.is_float() ? cast(resultType, sum)
                                                : saturating_cast(resultType, sum);
  }
};

}  // namespace

HALIDE_REGISTER_GENERATOR(WeightedSum, weighted_sum)
