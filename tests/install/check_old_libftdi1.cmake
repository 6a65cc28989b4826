# SPDX-License-Identifier: MIT
# Configures the tree against a pkg-config that knows only libftdi1 1.3.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/pc)
file(WRITE ${WORK_DIR}/pc/libftdi1.pc
  "Name: libftdi1\nDescription: stand-in\nVersion: 1.3\nLibs: -lftdi1\nCflags:\n")
set(ENV{PKG_CONFIG_LIBDIR} ${WORK_DIR}/pc)
unset(ENV{PKG_CONFIG_PATH})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DHSFLASH_BUILD_TESTS=OFF -DHSFLASH_BUILD_BENCH=OFF
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(result EQUAL 0)
  message(FATAL_ERROR "configure accepted libftdi1 1.3")
endif()
string(REPLACE "\n" " " err "${err}")
string(REGEX REPLACE " +" " " err "${err}")
if(NOT err MATCHES "libftdi1 1.3 is too old: the USB provider needs libftdi1 1.4 or newer")
  message(FATAL_ERROR "configure failed without naming the version needed:\n${err}")
endif()
