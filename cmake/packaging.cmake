# Install rules in FHS places and the Debian packages (cpack -G DEB in the build tree):
# "picserver" (component server: the headless server, no Qt) and "picserver-desktop"
# (component desktop: the Qt program, which depends on the server package).
#   /usr/bin                         picserverd, picctl; picserver (desktop, when built)
#   /usr/share/picserver             the files a new home is given (ini files, schema scripts)
#   /usr/lib/systemd/system          picserverd.service
#   /usr/lib/sysusers.d              the picserver account
#   /usr/share/doc/picserver         README and docs/
if(WIN32)
  # The Windows zip and installer (in build-windows: cpack -G ZIP, cpack -G NSIS, with
  # Debian's makensis): picserverd.exe, picctl.exe, the files a new home is given, README
  # and docs/ in one folder, which is also the default home of a server started there.
  install(TARGETS picserverd picctl RUNTIME DESTINATION . COMPONENT server)
  install(FILES ${PICSERVER_RESOURCE_FILES} DESTINATION . COMPONENT server)
  install(FILES README.md DESTINATION docs COMPONENT server)
  install(DIRECTORY docs/ DESTINATION docs COMPONENT server FILES_MATCHING PATTERN "*.md")

  set(CPACK_GENERATOR ZIP NSIS)
  set(CPACK_PACKAGE_NAME picserver)
  set(CPACK_PACKAGE_VENDOR "picserver")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "picture server: upload over TCP, SHA-1 catalogue, HTTP browsing")
  set(CPACK_PACKAGE_INSTALL_DIRECTORY picserver)
  set(CPACK_SYSTEM_NAME windows-x64)
  set(CPACK_NSIS_DISPLAY_NAME "picserver ${PROJECT_VERSION}")
  set(CPACK_NSIS_PACKAGE_NAME "picserver")
  set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
  set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
  # A 64-bit installer (Debian's nsis ships the amd64 stubs), which Debian's wine64 runs
  # in the tests, and which sees the 64-bit registry and Program Files without redirection.
  set(CPACK_NSIS_DEFINES "Target amd64-unicode")
  # The installer leaves the service to the operator (docs/windows.md); the uninstaller
  # removes it first, so that no service points at a removed program.
  set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS "ExecWait '\\\"$INSTDIR\\\\picserverd.exe\\\" --uninstall-service'")
  include(CPack)
  return()
endif()

include(GNUInstallDirs)

foreach(program picserverd picctl)
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
endforeach()
set(PICSERVER_PACKAGES server)
if(TARGET picserver)
  install(TARGETS picserver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT desktop)
  list(APPEND PICSERVER_PACKAGES desktop)
endif()
install(FILES ${PICSERVER_RESOURCE_FILES} DESTINATION ${CMAKE_INSTALL_DATADIR}/picserver COMPONENT server)
install(FILES packaging/picserverd.service DESTINATION lib/systemd/system COMPONENT server)
install(FILES packaging/picserver.sysusers DESTINATION lib/sysusers.d RENAME picserver.conf COMPONENT server)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT server)
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT server FILES_MATCHING PATTERN "*.md")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME picserver)
set(CPACK_PACKAGE_VENDOR "picserver")
set(CPACK_PACKAGE_CONTACT "picserver maintainers <maintainers@users.noreply.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "picture server: upload over TCP, SHA-1 catalogue, HTTP browsing")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${PICSERVER_PACKAGES})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # picserver_VERSION_amd64.deb, picserver-desktop_VERSION_amd64.deb
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME picserver)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser")
set(CPACK_COMPONENT_SERVER_DESCRIPTION "picture server: picserverd (headless, a systemd service) and picctl")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME picserver-desktop)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SECTION x11)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "picserver (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DESKTOP_DESCRIPTION "picture server's Qt desktop program (control window, monitor, tray icon)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
