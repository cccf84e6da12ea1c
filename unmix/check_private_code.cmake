# Fails when any of OBJECTS (the AVX2 build of posfit) defines weak code
# outside its own namespace velmar::unmix::avx2: code the linker may share
# with the portable objects, and keep in its AVX2 form for both.
# Run as: cmake -D "OBJECTS=a.o|b.o" -D NM=nm -P check_private_code.cmake
string(REPLACE "|" ";" objects "${OBJECTS}")
foreach(object IN LISTS objects)
  execute_process(COMMAND ${NM} --defined-only --demangle ${object}
                  OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "[^\n]* [Ww] [^\n]*" weak "${symbols}")
  list(FILTER weak EXCLUDE REGEX " velmar::unmix::avx2::")
  if(weak)
    list(JOIN weak "\n" text)
    message(FATAL_ERROR "${object} defines code other objects may share:\n${text}")
  endif()
endforeach()
