# Installs the build into a fresh prefix and checks what landed there.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()

set(expected bin/hsflash-emu ${LIBDIR}/hsflash/libd2xx_emu.so)
if(WITH_FTDI)
  list(APPEND expected bin/hsflash ${LIBDIR}/hsflash/libd2xx_ftdi.so lib/udev/rules.d/70-hsflash.rules)
endif()
foreach(path ${expected})
  if(NOT EXISTS ${PREFIX}/${path})
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()

if(WITH_FTDI)
  file(READ ${PREFIX}/lib/udev/rules.d/70-hsflash.rules rule)
  foreach(part "0403" "6010" "plugdev" "uaccess")
    string(FIND "${rule}" "${part}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "udev rule lacks ${part}")
    endif()
  endforeach()
endif()

# The installed program runs from the prefix alone: usage line, exit status 2.
execute_process(COMMAND ${PREFIX}/bin/hsflash-emu RESULT_VARIABLE status OUTPUT_VARIABLE out)
if(NOT status EQUAL 2 OR NOT out STREQUAL "Usage: program <bit file> [page offset]\n")
  message(FATAL_ERROR "installed hsflash-emu: status ${status}, output '${out}'")
endif()
