# Fails when any of OBJECTS defines weak code symbols: code the linker may
# share with other objects, which an object built for one instruction set
# must not.  Run as: cmake -D "OBJECTS=a.o|b.o" -D NM=nm -P check_private_code.cmake
string(REPLACE "|" ";" objects "${OBJECTS}")
foreach(object IN LISTS objects)
  execute_process(COMMAND ${NM} --defined-only ${object}
                  OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "[^\n]* [Ww] [^\n]*" weak "${symbols}")
  if(weak)
    list(JOIN weak "\n" text)
    message(FATAL_ERROR "${object} defines code other objects may share:\n${text}")
  endif()
endforeach()
