# SPDX-License-Identifier: MIT
# Writes the module definition of ftd2xx.dll that the import library is made from: every D2XX
# function the seam header declares, so the names cannot drift from what the program calls.
# Platform_Sleep is not among them: the vendor's DLL has none. -DHEADER=... -DOUTPUT=...
file(READ ${HEADER} header)
string(REGEX MATCHALL "FT_STATUS[ \t\r\n]+FT_[A-Za-z0-9_]+[ \t]*\\(" declarations "${header}")
set(names "")
foreach(declaration ${declarations})
  string(REGEX REPLACE "FT_STATUS[ \t\r\n]+(FT_[A-Za-z0-9_]+).*" "\\1" name "${declaration}")
  list(APPEND names ${name})
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
if(NOT names)
  message(FATAL_ERROR "no FT_ functions found in ${HEADER}")
endif()
set(text "LIBRARY ftd2xx.dll\nEXPORTS\n")
foreach(name ${names})
  string(APPEND text "    ${name}\n")
endforeach()
# Rewritten only when it changes, so the import library is not remade for nothing.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
