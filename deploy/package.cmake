# The Debian package, brindlebox-storage (make package; cpack in a build
# tree): the node at /usr/bin, its configuration and logrotate rule under
# /etc (both conffiles), the systemd units under /lib/systemd/system. The
# maintainer scripts in deploy/debian create the brindlebox user and the
# data and log folders.
#
# The files outside the prefix have absolute destinations, the places Debian
# looks for them; the package's own prefix is /usr.

install(TARGETS brindlebox-storage RUNTIME DESTINATION bin)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/storage.ini DESTINATION /etc/brindlebox)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/logrotate DESTINATION /etc/logrotate.d
        RENAME brindlebox-storage)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/brindlebox-storage.service
              ${CMAKE_SOURCE_DIR}/deploy/brindlebox-storage@.service
        DESTINATION /lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/brindlebox-storage)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brindlebox-storage)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER
    "Brindlebox maintainers <maintainers@users.noreply.c-seed-7de5540f.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The first line is the summary; CPack indents the rest as Debian wants.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Brindlebox storage node
Keeps chunks of files on its local disk and serves them over HTTP to the
Brindlebox master node and its clients, with durable writes, checked reads
and a periodic integrity scan. Runs as a systemd service: brindlebox-storage,
or brindlebox-storage@NAME for one node per disk.")
# The libraries come from dpkg-shlibdeps; the maintainer scripts need
# useradd and groupadd, the units' reload /bin/kill.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd, procps")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "logrotate")
find_program(BX_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(BX_FILE file)
if(BX_DPKG_SHLIBDEPS AND BX_FILE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  message(STATUS "dpkg-shlibdeps or file not found: a package built here lists no library "
                 "dependencies (scripts/install-deps.sh installs both)")
endif()
# The executable ships stripped; its debug information goes into a
# brindlebox-storage-dbgsym package beside it.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/deploy/debian/conffiles ${CMAKE_SOURCE_DIR}/deploy/debian/postinst
    ${CMAKE_SOURCE_DIR}/deploy/debian/prerm ${CMAKE_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
