// The number of threads modules may use in this process, as host fronts set
// it (velmar.set_num_threads, for one).  Any thread may call these.
#ifndef VELMAR_HOST_THREADS_H_
#define VELMAR_HOST_THREADS_H_

namespace velmar::host {

// Limits the threads of module calls made from now on to `count`: TBB's
// worker pool (at most `count` threads run its parallel loops, the caller
// included) and the limit modules read through qaThreadLimit for their
// other threaded work.  0 lifts the limit.  Throws std::invalid_argument
// for a negative count.
void setThreadLimit(int count);

// The limit set by setThreadLimit; 0 when none is set.
int threadLimit();

}  // namespace velmar::host

#endif  // VELMAR_HOST_THREADS_H_
