# Fails when a module's source includes a header of the host fronts
# (velmar/host/...) or a host front's source includes one of the modules
# (velmar/module/...); the shared headers sit in velmar/ itself.
# Run as: cmake -D ROOT=<project source folder> -P check_header_sides.cmake
function(check_side side forbidden)
  set(patterns)
  foreach(folder ${ARGN})
    list(APPEND patterns ${ROOT}/${folder}/*.cc ${ROOT}/${folder}/*.h)
  endforeach()
  file(GLOB_RECURSE sources ${patterns})
  foreach(source ${sources})
    file(STRINGS ${source} lines REGEX "#include \"velmar/${forbidden}/")
    if(lines)
      list(JOIN lines "\n" text)
      message(SEND_ERROR "${source} (${side}) includes headers of the other side:\n${text}")
    endif()
  endforeach()
endfunction()

check_side(module host cubeclean unmix graphport pipewrap)
# scene/ is velmar-scene's folder, checked here from the day it lands.
check_side("host front" module tools params python tfinspect scene outputs host/include/velmar/host)
