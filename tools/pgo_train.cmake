# Runs the training of a profile-guided build (cmake -P), only when the
# instrumented module or the training script is newer than the last run:
# the stamp it then touches is what the optimised objects depend on, so they
# are compiled again exactly when their profile changed.
#   -DPYTHON= -DMODULE_DIR= -DMODULE= -DTRAIN= -DPROFILE_DIR= -DSTAMP=
foreach(var PYTHON MODULE_DIR MODULE TRAIN PROFILE_DIR STAMP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "pgo_train.cmake: ${var} is not set")
  endif()
endforeach()

if(EXISTS "${STAMP}" AND NOT "${MODULE}" IS_NEWER_THAN "${STAMP}" AND NOT "${TRAIN}" IS_NEWER_THAN "${STAMP}")
  return()
endif()

# Counts from an older module would not match the code they are read for.
file(REMOVE_RECURSE "${PROFILE_DIR}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env "PYTHONPATH=${MODULE_DIR}" "${PYTHON}" "${TRAIN}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the training run of the instrumented module failed (${result})")
endif()
file(TOUCH "${STAMP}")
