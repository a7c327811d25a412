# Shared helpers of the build.

# Adds every direct subdirectory of the current source directory that has a
# CMakeLists.txt, in name order.
function(velkor_add_subdirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# Stops the configuration when a target that the current directory needs is
# missing, so that no suite is left out without a word.
#   velkor_require_targets(TARGET ...)
function(velkor_require_targets)
  foreach(t IN LISTS ARGN)
    if(NOT TARGET ${t})
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR} needs the target ${t}, "
                          "which the build does not define")
    endif()
  endforeach()
endfunction()

# Registers a framework test program with CTest: it runs from its own build
# directory with a fresh work directory, and a program that passes with
# skipped test cases shows as skipped (run-tp.sh exits 77 for it).
#   velkor_add_tp(TARGET [NAME test-name] [ARGS arg ...] [LABELS l ...])
function(velkor_add_tp target)
  cmake_parse_arguments(TP "" "NAME" "ARGS;LABELS" ${ARGN})
  if(NOT TP_NAME)
    set(TP_NAME ${target})
  endif()
  add_test(NAME ${TP_NAME}
           COMMAND ${VELKOR_RUN_TP} $<TARGET_FILE:${target}> ${TP_ARGS})
  set_tests_properties(${TP_NAME} PROPERTIES SKIP_RETURN_CODE 77)
  if(TP_LABELS)
    set_tests_properties(${TP_NAME} PROPERTIES LABELS "${TP_LABELS}")
  endif()
endfunction()

# Where the self-test and helper programs are installed.
set(VELKOR_TESTS_INSTALL_DIR ${CMAKE_INSTALL_LIBEXECDIR}/vup/tests)
# Where the kernel stand-in (libvelkor-kernel.so) and the kernel modules are
# installed: one directory, which the installed vkfs finds from its own.
set(VELKOR_KERNEL_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/velkor)
