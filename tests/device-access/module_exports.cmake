# Fails unless the library LIBRARY defines no dynamic symbol but the component's two entries
# (and the loader's _init and _fini, should a toolchain export them). Run with
# cmake -DNM=<nm> -DLIBRARY=<file> -P module_exports.cmake.
execute_process(COMMAND ${NM} -D --defined-only --format=posix ${LIBRARY}
  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${status}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(exported)
foreach(line IN LISTS lines)
  string(REGEX MATCH "^[^ ]+" name "${line}")
  if(name)
    list(APPEND exported "${name}")
  endif()
endforeach()
list(REMOVE_ITEM exported _init _fini)
list(SORT exported)
if(NOT exported STREQUAL "DllCanUnloadNow;DllGetActivationFactory")
  list(LENGTH exported count)
  string(REPLACE ";" "\n  " shown "${exported}")
  message(FATAL_ERROR "${LIBRARY} exports ${count} symbols, not just its two entries:\n  ${shown}")
endif()
