// The parameters of a denoising call and the plan made from them and the
// cube's shape: the iteration schedule and the sizes of the patch grid, the
// key grid and the search windows.  The module entry checks its limits on
// the plan and the driver sizes its buffers from it, so both use the same
// figures.  Plain values; any thread may read them.
#ifndef CUBECLEAN_NGMEET_PLAN_H_
#define CUBECLEAN_NGMEET_PLAN_H_

#include <cstdint>
#include <vector>

namespace cubeclean {

// The nine parameters of a call, in the module's input order.  The real
// ones are rounded to the working precision by the driver.
struct NgMeetParameters {
  int patchSize = 0;     // P, side of the square patch in pixels
  int searchRadius = 0;  // half-width of the search window, in patch positions
  int gridStep = 0;      // spacing of the key patches, in pixels
  int iterations = 0;
  int subspaceRank = 0;  // rank of the first iteration
  int groupSize = 0;     // lowered by 10 before every block matching
  double noiseSigma = 0;
  double weightConst = 0;
  double noiseScale = 0;
};

// What outer iteration `iteration` of a call does.
struct NgMeetPass {
  int iteration;
  int rank;             // subspace rank k
  int groupSize;        // group size in force
  bool blockMatching;   // forms new groups (even iterations)
  bool inputNoiseLevel; // patch noise levels are √(k/B)·noiseSigma (first iteration)
  bool blend;           // result blended 0.9/0.1 with the noisy cube (all but the last)
};

// Rank of iteration t: subspaceRank + t·(t+1) (it grows by 2, 4, 6, ...).
int64_t passRank(int subspaceRank, int64_t iteration);
// Group size of iteration t: groupSize lowered by 10 at every even iteration
// up to t, so groupSize − 10·(⌊t/2⌋ + 1).
int64_t passGroupSize(int groupSize, int64_t iteration);
// The passes of a call; empty when iterations <= 0.  Ranks and group sizes
// must fit in int (the module entry checks that).
std::vector<NgMeetPass> ngMeetSchedule(int iterations, int subspaceRank, int groupSize);

// Search radius with the same windows as `searchRadius` but no larger than
// the patch grid needs: windows are clipped to the grid, so radii beyond
// max(Mp, Np) − 1 list the same candidates.
int effectiveSearchRadius(int searchRadius, int gridRows, int gridCols);

// The figures of one call.  Made for any parameters with 1 <= P <= M, N:
// they are formed in 64 bits, so parameters beyond the limits give figures
// beyond the limits rather than wrapped ones.  The rank and group figures
// describe the last iteration and mean nothing when iterations <= 0.
struct NgMeetPlan {
  NgMeetPlan(const NgMeetParameters& parameters, const int* dims);

  std::vector<NgMeetPass> schedule() const {
    return ngMeetSchedule(parameters.iterations, parameters.subspaceRank, parameters.groupSize);
  }

  NgMeetParameters parameters;
  int m, n, bands;
  int64_t pixels;          // M·N
  int patchRows;           // Mp = M − P + 1
  int patchCols;           // Np = N − P + 1
  int keyRows, keyCols;    // lengths of the key grids
  int64_t keyCount;
  int radius;              // effective search radius
  int64_t windowStride;    // (2·radius + 1)² slots per key
  int64_t smallestWindow;  // candidates of a corner key
  int64_t rankLimit;       // min(B, M·N)
  int64_t lastRank;        // rank of the last iteration
  int64_t firstGroupSize;  // group size of the first block matching
  int64_t lastGroupSize;   // group size of the last iteration
  int64_t tableSlots;      // keyCount × the larger of windowStride and groupSize
};

}  // namespace cubeclean

#endif  // CUBECLEAN_NGMEET_PLAN_H_
