# Run at install time: the example server configurations name the bridge
# where it is being installed, whatever prefix the install is given.
if(IS_ABSOLUTE "${LUMENO_PROGRAM_DIR}")
  set(LUMENO_PROGRAM_FULL_DIR "${LUMENO_PROGRAM_DIR}")
else()
  set(LUMENO_PROGRAM_FULL_DIR "${CMAKE_INSTALL_PREFIX}/${LUMENO_PROGRAM_DIR}")
endif()
set(LUMENO_CGI_PATH "${LUMENO_PROGRAM_FULL_DIR}/lumeno-cgi")
foreach(example lighttpd/90-lumeno.conf apache2/lumeno.conf nginx/lumeno.conf)
  set(target "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${LUMENO_EXAMPLES_DIR}/${example}")
  message(STATUS "Installing: ${target}")
  configure_file("${LUMENO_EXAMPLES_SOURCE}/${example}.in" "${target}" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${target}")
endforeach()

# The crawler list is the administrator's to edit: it goes where a package's
# configuration goes (/etc for the prefix /usr, as GNUInstallDirs has it).
# file(INSTALL) adds DESTDIR itself.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(LUMENO_SYSCONF_DIR "/etc/lumeno")
else()
  set(LUMENO_SYSCONF_DIR "${CMAKE_INSTALL_PREFIX}/etc/lumeno")
endif()
file(INSTALL "${LUMENO_EXAMPLES_SOURCE}/crawlers.txt" DESTINATION "${LUMENO_SYSCONF_DIR}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
