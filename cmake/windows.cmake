# SPDX-License-Identifier: MIT
# Windows builds: one output folder, since Windows finds a DLL beside the executable rather than
# through a RUNPATH; and, when cross-built here, Wine runs what the build and CTest run.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
# Providers are named as Windows names DLLs: d2xx_emu.dll, not libd2xx_emu.dll.
set(CMAKE_SHARED_LIBRARY_PREFIX "")
# A 64-bit off_t, so that file sizes and positions are not cut at 2 GiB; and mingw's own C99
# printf family, which knows %zu and %lld as the Linux build's does.
add_compile_definitions(_FILE_OFFSET_BITS=64 __USE_MINGW_ANSI_STDIO=1)
# windows.h without its min/max macros and the parts nobody here uses.
add_compile_definitions(NOMINMAX WIN32_LEAN_AND_MEAN)

if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(HSFLASH_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tools/wine-run.sh ${HSFLASH_WINEPREFIX})
  # Make the prefix now: its first start takes seconds, longer than test discovery may.
  execute_process(COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} cmd /c exit 0
                  RESULT_VARIABLE wine_result OUTPUT_QUIET ERROR_QUIET)
  if(NOT wine_result EQUAL 0)
    message(WARNING "Wine did not start (${wine_result}): the tests cannot run here")
  endif()
endif()
