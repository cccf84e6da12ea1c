// Parameter lists of pipeline entries, spelled once.  PIPEWRAP_LIST(n, F)
// expands to F(0), F(1), ..., F(n-1) for the counts the wrapper modules use
// (19 to 22), so entries taking that many buffer pointers can be declared
// and forwarded without writing every parameter out.
#ifndef VELMAR_PIPEWRAP_ENTRY_PARAMETERS_H_
#define VELMAR_PIPEWRAP_ENTRY_PARAMETERS_H_

#define PIPEWRAP_LIST_19(F)                                                              \
  F(0), F(1), F(2), F(3), F(4), F(5), F(6), F(7), F(8), F(9), F(10), F(11), F(12), F(13), \
      F(14), F(15), F(16), F(17), F(18)
#define PIPEWRAP_LIST_20(F) PIPEWRAP_LIST_19(F), F(19)
#define PIPEWRAP_LIST_21(F) PIPEWRAP_LIST_20(F), F(20)
#define PIPEWRAP_LIST_22(F) PIPEWRAP_LIST_21(F), F(21)

#define PIPEWRAP_LIST(n, F) PIPEWRAP_LIST_EXPAND(n, F)
#define PIPEWRAP_LIST_EXPAND(n, F) PIPEWRAP_LIST_##n(F)

// Declares buffer parameter b<i> / passes it on.
#define PIPEWRAP_BUFFER_PARAMETER(i) halide_buffer_t* b##i
#define PIPEWRAP_BUFFER_ARGUMENT(i) b##i

#define PIPEWRAP_CONCAT(a, b) PIPEWRAP_CONCAT_EXPAND(a, b)
#define PIPEWRAP_CONCAT_EXPAND(a, b) a##b

#endif  // VELMAR_PIPEWRAP_ENTRY_PARAMETERS_H_
