# Install rules in FHS places and the Debian package (cpack -G DEB in the build tree):
#   /usr/bin                         picserverd, picctl, picserver (when built)
#   /usr/share/picserver             the files a new home is given (ini files, schema scripts)
#   /usr/lib/systemd/system          picserverd.service
#   /usr/lib/sysusers.d              the picserver account
#   /usr/share/doc/picserver         README and docs/
include(GNUInstallDirs)

foreach(program picserverd picctl picserver)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
install(FILES ${PICSERVER_RESOURCE_FILES} DESTINATION ${CMAKE_INSTALL_DATADIR}/picserver)
install(FILES packaging/picserverd.service DESTINATION lib/systemd/system)
install(FILES packaging/picserver.sysusers DESTINATION lib/sysusers.d RENAME picserver.conf)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR} FILES_MATCHING PATTERN "*.md")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME picserver)
set(CPACK_PACKAGE_VENDOR "picserver")
set(CPACK_PACKAGE_CONTACT "picserver maintainers <maintainers@users.noreply.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "picture server: upload over TCP, SHA-1 catalogue, HTTP browsing")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # picserver_VERSION_amd64.deb
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
