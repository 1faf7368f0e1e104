# Run at install time: the example server configurations name the bridge
# where it is being installed, whatever prefix the install is given.
if(IS_ABSOLUTE "${LUMENO_PROGRAM_DIR}")
  set(LUMENO_PROGRAM_FULL_DIR "${LUMENO_PROGRAM_DIR}")
else()
  set(LUMENO_PROGRAM_FULL_DIR "${CMAKE_INSTALL_PREFIX}/${LUMENO_PROGRAM_DIR}")
endif()
set(LUMENO_CGI_PATH "${LUMENO_PROGRAM_FULL_DIR}/lumeno-cgi")
set(LUMENO_ROTATE_PATH "${CMAKE_INSTALL_PREFIX}/${LUMENO_SBIN_DIR}/lumeno-rotate")
foreach(example lighttpd/90-lumeno.conf apache2/lumeno.conf nginx/lumeno.conf rotate/lumeno-rotate.service
                rotate/lumeno-rotate.cron)
  set(target "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${LUMENO_EXAMPLES_DIR}/${example}")
  message(STATUS "Installing: ${target}")
  configure_file("${LUMENO_EXAMPLES_SOURCE}/${example}.in" "${target}" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${target}")
endforeach()

# The registry file and the crawler list are the administrator's to edit:
# they go where a package's configuration goes (/etc for the prefix /usr, as
# GNUInstallDirs has it), and an install over an earlier one keeps the
# administrator's own (a package's upgrade keeps them as conffiles).
# file(INSTALL) adds DESTDIR itself and lists the file in the manifest.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(LUMENO_SYSCONF_DIR "/etc/lumeno")
else()
  set(LUMENO_SYSCONF_DIR "${CMAKE_INSTALL_PREFIX}/etc/lumeno")
endif()
foreach(config registry.reg crawlers.txt)
  if(EXISTS "$ENV{DESTDIR}${LUMENO_SYSCONF_DIR}/${config}")
    message(STATUS "Kept: $ENV{DESTDIR}${LUMENO_SYSCONF_DIR}/${config}")
  else()
    file(INSTALL "${LUMENO_EXAMPLES_SOURCE}/${config}" DESTINATION "${LUMENO_SYSCONF_DIR}"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endforeach()
