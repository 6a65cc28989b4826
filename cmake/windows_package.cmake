# SPDX-License-Identifier: MIT
# The Windows download: `cpack -G ZIP` in a Windows build makes hsflash-<version>-win64.zip, one
# folder with both executables, the emulator's DLL beside them, the README with the documents
# of doc/, and the licence.
# hsflash.exe finds ftd2xx.dll where FTDI's driver package puts it; nothing of FTDI's is in it.
set(HSFLASH_ZIP_TARGETS hsflash-emu d2xx_emu)
if(TARGET hsflash)
  list(APPEND HSFLASH_ZIP_TARGETS hsflash)
endif()
install(TARGETS ${HSFLASH_ZIP_TARGETS} RUNTIME DESTINATION . COMPONENT windows_zip
        EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION .
        COMPONENT windows_zip EXCLUDE_FROM_ALL)
# The documents the README links to, where its links look for them.
file(GLOB HSFLASH_ZIP_DOCUMENTS ${CMAKE_SOURCE_DIR}/doc/*.md)
install(FILES ${HSFLASH_ZIP_DOCUMENTS} DESTINATION doc COMPONENT windows_zip EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME hsflash)
set(CPACK_PACKAGE_FILE_NAME hsflash-${PROJECT_VERSION}-win64)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL windows_zip)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
include(CPack)
