# Installing the program: `cmake --install build [--prefix P]` puts the program
# and its run guard in P/bin, the desktop entry, the hicolor icons, the AppStream data and the
# manual page under P/share. The same files go into the Debian package and
# the per-user installer. scripts/package makes both from a release build.
#
# A build with the test hooks accepts --test-services: it is never installed
# (but by the tests, which say so with BUILDLOFT_TEST_INSTALL=1) nor packaged,
# and its per-user installers are named "buildloft-test-only-...".
include(GNUInstallDirs)
# One named component: the tests install it alone, which leaves the build's
# install_manifest.txt to `cmake --install build`.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME buildloft)
if(BUILDLOFT_TEST_HOOKS)
  install(CODE "if(NOT \"\$ENV{BUILDLOFT_TEST_INSTALL}\" STREQUAL \"1\")
  message(FATAL_ERROR \"This build has the test hooks (it accepts --test-services): it is neither installed nor packaged. scripts/package makes the release build, its Debian package and its installer\")
endif()")
endif()

set(BUILDLOFT_VERSION ${PROJECT_VERSION})
set(PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
set(BUILDLOFT_DESKTOP_FILE ${BUILDLOFT_IDENTIFIER}.desktop)
set(BUILDLOFT_METAINFO_FILE ${BUILDLOFT_IDENTIFIER}.metainfo.xml)
# Icon files of icons/ and the hicolor size each one is.
set(BUILDLOFT_ICONS "32x32.png=32x32" "48x48.png=48x48" "128x128.png=128x128" "128x128@2x.png=256x256"
  "scalable.svg=scalable")

# The desktop entry's launcher is known only once the prefix is: its
# template keeps @BUILDLOFT_EXEC@ until then.
set(BUILDLOFT_EXEC "@BUILDLOFT_EXEC@")
set(BUILDLOFT_TRY_EXEC "@BUILDLOFT_TRY_EXEC@")
configure_file(${PACKAGING_DIR}/${BUILDLOFT_DESKTOP_FILE}.in ${PACKAGING_OUT}/${BUILDLOFT_DESKTOP_FILE}.in @ONLY)
configure_file(${PACKAGING_DIR}/${BUILDLOFT_METAINFO_FILE}.in ${PACKAGING_OUT}/${BUILDLOFT_METAINFO_FILE} @ONLY)
unset(BUILDLOFT_EXEC)
unset(BUILDLOFT_TRY_EXEC)

install(TARGETS buildloft RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The run guard is the program's own helper, not a command of the user's.
install(TARGETS buildloft-guard RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/buildloft)
foreach(icon ${BUILDLOFT_ICONS})
  string(REPLACE "=" ";" icon ${icon})
  list(GET icon 0 file)
  list(GET icon 1 size)
  get_filename_component(ext ${file} LAST_EXT)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${file} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
          RENAME ${BUILDLOFT_IDENTIFIER}${ext})
endforeach()
install(FILES ${PACKAGING_OUT}/${BUILDLOFT_METAINFO_FILE} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(CODE "set(BUILDLOFT_DESKTOP_TEMPLATE \"${PACKAGING_OUT}/${BUILDLOFT_DESKTOP_FILE}.in\")
set(BUILDLOFT_INSTALL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
set(BUILDLOFT_INSTALL_DATADIR \"${CMAKE_INSTALL_DATADIR}\")")
install(SCRIPT ${PACKAGING_DIR}/install_desktop_entry.cmake)

# The per-user installer of this version: the program (stripped) and its
# desktop files behind a sh stub that checks and unpacks them.
# BUILDLOFT_RENAMEAT2: the renameat2 system call's number, with which the
# installer swaps the files of a version already there in one rename.
set(BUILDLOFT_RENAMEAT2 "")
# Whether a relaunch passes the test start options on: in test builds only.
set(BUILDLOFT_INSTALLER_TEST_OPTIONS 0)
if(BUILDLOFT_TEST_HOOKS)
  set(BUILDLOFT_INSTALLER_TEST_OPTIONS 1)
endif()
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(BUILDLOFT_ARCH x86_64)
  set(BUILDLOFT_RENAMEAT2 316)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(BUILDLOFT_ARCH aarch64)
  set(BUILDLOFT_RENAMEAT2 276)
else()
  set(BUILDLOFT_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()
# The per-user installation's uninstaller, in each version's bin folder.
configure_file(${PACKAGING_DIR}/uninstall.sh.in ${PACKAGING_OUT}/buildloft-uninstall @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# buildloft_installer(TARGET PROGRAM VERSION): TARGET makes the installer of
# PROGRAM (an executable target) as VERSION.
function(buildloft_installer target program version)
  set(BUILDLOFT_VERSION ${version})
  set(PAYLOAD_SHA256 "@PAYLOAD_SHA256@")
  set(PAYLOAD_SIZE "@PAYLOAD_SIZE@")
  set(stub ${PACKAGING_OUT}/installer-${version}.sh)
  configure_file(${PACKAGING_DIR}/installer.sh.in ${stub} @ONLY)
  configure_file(${PACKAGING_DIR}/${BUILDLOFT_METAINFO_FILE}.in ${PACKAGING_OUT}/${version}/${BUILDLOFT_METAINFO_FILE} @ONLY)
  set(tree ${PACKAGING_OUT}/${version}/tree)
  set(name buildloft-${version}-linux-${BUILDLOFT_ARCH}-portable)
  if(BUILDLOFT_TEST_HOOKS)
    set(name buildloft-test-only-${version}-linux-${BUILDLOFT_ARCH}-portable)
  endif()
  set(output ${CMAKE_BINARY_DIR}/${name})
  set(icon_commands)
  foreach(icon ${BUILDLOFT_ICONS})
    string(REPLACE "=" ";" icon ${icon})
    list(GET icon 0 file)
    list(GET icon 1 size)
    get_filename_component(ext ${file} LAST_EXT)
    list(APPEND icon_commands
      COMMAND ${CMAKE_COMMAND} -E make_directory ${tree}/share/icons/hicolor/${size}/apps
      COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/icons/${file} ${tree}/share/icons/hicolor/${size}/apps/${BUILDLOFT_IDENTIFIER}${ext})
  endforeach()
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${tree}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${tree}/bin ${tree}/share/applications ${tree}/share/metainfo
    COMMAND ${CMAKE_STRIP} --strip-unneeded -o ${tree}/bin/buildloft $<TARGET_FILE:${program}>
    COMMAND ${CMAKE_STRIP} --strip-unneeded -o ${tree}/bin/buildloft-guard $<TARGET_FILE:buildloft-guard>
    COMMAND ${CMAKE_COMMAND} -E copy ${PACKAGING_OUT}/buildloft-uninstall ${tree}/bin/buildloft-uninstall
    COMMAND ${CMAKE_COMMAND} -E copy ${PACKAGING_OUT}/${BUILDLOFT_DESKTOP_FILE}.in ${tree}/share/applications/${BUILDLOFT_DESKTOP_FILE}
    ${icon_commands}
    COMMAND ${CMAKE_COMMAND} -E copy ${PACKAGING_OUT}/${version}/${BUILDLOFT_METAINFO_FILE} ${tree}/share/metainfo/${BUILDLOFT_METAINFO_FILE}
    COMMAND bash ${PACKAGING_DIR}/make_installer.sh ${stub} ${tree} ${output}
    DEPENDS ${program} buildloft-guard ${stub} ${PACKAGING_DIR}/make_installer.sh ${PACKAGING_OUT}/${BUILDLOFT_DESKTOP_FILE}.in
            ${PACKAGING_OUT}/buildloft-uninstall
    COMMENT "Making the installer ${name}"
    VERBATIM)
  set(all)
  if(BUILDLOFT_TESTS)
    set(all ALL)
  endif()
  add_custom_target(${target} ${all} DEPENDS ${output})
  set_target_properties(${target} PROPERTIES OUTPUT ${output})
endfunction()
buildloft_installer(installer buildloft ${PROJECT_VERSION})

# The Debian package, for system installs: scripts/package runs `cpack -G DEB`
# in its release build (a test build refuses to install, so to package).
set(BUILDLOFT_PACKAGE_NAME quorlenix-buildloft)
set(BUILDLOFT_MAINTAINER "Quorlenix <buildloft@quorlenix.io>")
set(BUILDLOFT_DEB_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/${BUILDLOFT_PACKAGE_NAME})
# The release date in the changelog's RFC 2822 form.
string(REPLACE "-" ";" _date "${BUILDLOFT_RELEASE_DATE}")
list(GET _date 0 _year)
list(GET _date 1 _month)
list(GET _date 2 _day)
set(_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
math(EXPR _month_index "${_month} - 1")
list(GET _months ${_month_index} _month_name)
# Its day of the week, by Zeller's congruence (0 = Saturday).
math(EXPR _m "${_month}")
math(EXPR _y "${_year}")
if(_m LESS 3)
  math(EXPR _m "${_m} + 12")
  math(EXPR _y "${_y} - 1")
endif()
math(EXPR _weekday "(${_day} + (13 * (${_m} + 1)) / 5 + ${_y} + ${_y} / 4 - ${_y} / 100 + ${_y} / 400) % 7")
set(_weekdays Sat Sun Mon Tue Wed Thu Fri)
list(GET _weekdays ${_weekday} _weekday_name)
set(BUILDLOFT_CHANGELOG_DATE "${_weekday_name}, ${_day} ${_month_name} ${_year} 12:00:00 +0000")
configure_file(${PACKAGING_DIR}/changelog.in ${PACKAGING_OUT}/changelog @ONLY)
add_custom_command(
  OUTPUT ${PACKAGING_OUT}/changelog.gz
  COMMAND gzip -9n -c ${PACKAGING_OUT}/changelog > ${PACKAGING_OUT}/changelog.gz
  DEPENDS ${PACKAGING_OUT}/changelog
  VERBATIM)
# The manual page.
configure_file(${PACKAGING_DIR}/buildloft.1.in ${PACKAGING_OUT}/buildloft.1 @ONLY)
add_custom_command(
  OUTPUT ${PACKAGING_OUT}/buildloft.1.gz
  COMMAND gzip -9n -c ${PACKAGING_OUT}/buildloft.1 > ${PACKAGING_OUT}/buildloft.1.gz
  DEPENDS ${PACKAGING_OUT}/buildloft.1
  VERBATIM)
add_custom_target(package_docs ALL DEPENDS ${PACKAGING_OUT}/changelog.gz ${PACKAGING_OUT}/buildloft.1.gz)
install(FILES ${PACKAGING_OUT}/buildloft.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PACKAGING_DIR}/copyright ${PACKAGING_OUT}/changelog.gz DESTINATION ${BUILDLOFT_DEB_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${BUILDLOFT_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR Quorlenix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${BUILDLOFT_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local desktop companion of the Quorlenix ecosystem")
set(CPACK_PACKAGE_DESCRIPTION "Quorlenix Buildloft keeps your workspaces, runs shells and agents in
terminals beside your project, edits project files, validates a project's
scripts, signs in to your Quorlenix account, holds assistant conversations,
generates media with your own provider keys and runs the social publishing
console.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${BUILDLOFT_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://devstudio.quorlenix.io/)
# Loaded at run time, so dpkg-shlibdeps cannot see them. libcurl 7.85.0 is
# the first with CURLOPT_PROTOCOLS_STR.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring, chromium, fonts-noto-color-emoji, fonts-inter, fonts-jetbrains-mono")
include(CPack)

# Test builds: the same program built as the next release, and its installer,
# for the end-to-end test of a real update.
if(BUILDLOFT_TEST_HOOKS)
  set(BUILDLOFT_NEXT_TEST_VERSION 2.2.3)
  buildloft_version_unit(${BUILDLOFT_NEXT_TEST_VERSION} NEXT_VERSION_UNIT)
  add_executable(buildloft-next src/main.cpp ${NEXT_VERSION_UNIT})
  target_link_libraries(buildloft-next PRIVATE buildloft_app buildloft_frontend buildloft_gtk)
  buildloft_installer(installer-next buildloft-next ${BUILDLOFT_NEXT_TEST_VERSION})
endif()
