# Install layout and the Debian package.
#
# The application lives in one self-contained folder, the bundle, which the
# self-update replaces as a whole:
#   <prefix>/lib/heliomark-control-center/heliomark-control-center
#   <prefix>/lib/heliomark-control-center/resources/{firmware,icons}/
# plus, outside the bundle, what the desktop needs to find it:
#   <prefix>/bin/heliomark-control-center -> ../lib/heliomark-control-center/heliomark-control-center
#   <prefix>/share/applications/heliomark-control-center.desktop
#   <prefix>/share/icons/hicolor/{32x32,128x128,256x256}/apps/heliomark-control-center.png
# The executable finds resources/ beside its resolved path, so starting it
# through the link works too.

set(HM_APP_NAME heliomark-control-center)
set(HM_INSTALL_BUNDLE_DIR "lib/${HM_APP_NAME}" CACHE STRING
    "Folder, relative to the install prefix, that holds the executable and its resources")
set(HM_FIRMWARE_DIR "${CMAKE_SOURCE_DIR}/resources/firmware" CACHE PATH
    "Firmware images to ship; release builds point this at the real images")

# Installing (and so packaging) builds only what is installed, not every test.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# The executable target is defined after the parts are read.
function(_hm_install_executable)
  install(TARGETS ${HM_APP_NAME} RUNTIME DESTINATION "${HM_INSTALL_BUNDLE_DIR}")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _hm_install_executable)

install(DIRECTORY "${CMAKE_SOURCE_DIR}/resources/"
        DESTINATION "${HM_INSTALL_BUNDLE_DIR}/resources"
        PATTERN "firmware" EXCLUDE)
install(DIRECTORY "${HM_FIRMWARE_DIR}/"
        DESTINATION "${HM_INSTALL_BUNDLE_DIR}/resources/firmware")

foreach(_icon "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256")
  list(GET _icon 0 _file)
  list(GET _icon 1 _size)
  install(FILES "${CMAKE_SOURCE_DIR}/resources/icons/${_file}"
          DESTINATION "share/icons/hicolor/${_size}/apps"
          RENAME "${HM_APP_NAME}.png")
endforeach()

# The link in bin/ and the desktop entry name the prefix chosen at install
# time (cmake --install --prefix, or /usr inside the package).
install(CODE "
  set(_root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  file(MAKE_DIRECTORY \"\${_root}/bin\" \"\${_root}/share/applications\")
  file(RELATIVE_PATH _target \"\${CMAKE_INSTALL_PREFIX}/bin\"
       \"\${CMAKE_INSTALL_PREFIX}/${HM_INSTALL_BUNDLE_DIR}/${HM_APP_NAME}\")
  message(STATUS \"Installing: \${_root}/bin/${HM_APP_NAME} -> \${_target}\")
  file(CREATE_LINK \"\${_target}\" \"\${_root}/bin/${HM_APP_NAME}\" SYMBOLIC)
  file(READ \"${CMAKE_SOURCE_DIR}/packaging/${HM_APP_NAME}.desktop.in\" _desktop)
  string(REPLACE \"@HM_EXEC@\" \"\${CMAKE_INSTALL_PREFIX}/bin/${HM_APP_NAME}\" _desktop \"\${_desktop}\")
  message(STATUS \"Installing: \${_root}/share/applications/${HM_APP_NAME}.desktop\")
  file(WRITE \"\${_root}/share/applications/${HM_APP_NAME}.desktop\" \"\${_desktop}\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES
       \"\${CMAKE_INSTALL_PREFIX}/bin/${HM_APP_NAME}\"
       \"\${CMAKE_INSTALL_PREFIX}/share/applications/${HM_APP_NAME}.desktop\")
")

# --- Debian package -------------------------------------------------------

# The package version follows the app's own version text; a SemVer
# pre-release ("-b123") becomes a Debian "~b123" so it sorts below the release.
file(READ "${CMAKE_SOURCE_DIR}/src/core/app_config.cpp" _config)
if(_config MATCHES "\"([0-9]+\\.[0-9]+\\.[0-9]+(-[0-9A-Za-z.-]+)?)\"")
  set(HM_APP_VERSION "${CMAKE_MATCH_1}")
else()
  message(WARNING "app version not found in src/core/app_config.cpp; packaging ${PROJECT_VERSION}")
  set(HM_APP_VERSION "${PROJECT_VERSION}")
endif()
string(REPLACE "-" "~" HM_DEB_VERSION "${HM_APP_VERSION}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${HM_APP_NAME})
set(CPACK_PACKAGE_VERSION "${HM_DEB_VERSION}")
set(CPACK_PACKAGE_VENDOR "Vellmar Audio")
set(CPACK_PACKAGE_CONTACT "Vellmar Audio <support@vellmar.example>" CACHE STRING "Package maintainer")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Find, control and update networked amplifiers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/cpack")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Heliomark Control Center finds Heliomark amplifiers on the local network
by DNS-SD, lists them with their address, model, serial number and firmware
version, shows an amplifier's own control page, updates device firmware from
the images shipped with the application, and keeps itself up to date.")
# Library dependencies come from dpkg-shlibdeps; the HTTPS update check needs
# the system's certificate store as well.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
