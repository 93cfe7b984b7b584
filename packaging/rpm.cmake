# The RPM packages: the same three as Debian's, under the RPM distributions' names and
# conventions (libraries in /usr/lib64 through CMAKE_INSTALL_LIBDIR, executable; the library
# package named by its soname as the shared-library policy that rpmlint checks wants it, so
# that its files sit in versioned places; a -devel package; the licence in
# /usr/share/licenses, the changelog in the header). Included by CMakeLists.txt.
set(CPACK_GENERATOR RPM)
set(CPACK_RPM_COMPONENT_INSTALL ON)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE "LicenseRef-Brelo-Proprietary")
set(CPACK_RPM_PACKAGE_URL "https://brelo.example/")
set(CPACK_RPM_PACKAGE_VENDOR Brelo)
set(CPACK_RPM_PACKAGE_RELOCATABLE OFF)
# Dependencies come from the binaries (rpmbuild's ELF dependency generator): library sonames
# such as libQt6Widgets.so.6()(64bit). The private libraries are loaded with dlopen and must
# not be offered to other packages; build-id links would be a second copy of every program's
# name that the Debian packages do not have.
set(CPACK_RPM_PACKAGE_AUTOREQPROV ON)
set(CPACK_RPM_SPEC_MORE_DEFINE
  "%define packager ${CPACK_PACKAGE_CONTACT}
%global __provides_exclude_from ^${CMAKE_INSTALL_FULL_LIBDIR}/brelo-keytransfer/.*$
%define _build_id_links none")
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/changelog.rpm rpm_changelog)
file(WRITE ${out}/rpm-changelog "${rpm_changelog}")
set(CPACK_RPM_CHANGELOG_FILE ${out}/rpm-changelog)

# Folders that the distributions' filesystem and other packages own.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
  ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig
  ${CMAKE_INSTALL_FULL_LIBDIR}/cmake
  ${CMAKE_INSTALL_FULL_MANDIR}
  ${CMAKE_INSTALL_FULL_MANDIR}/man1
  ${CMAKE_INSTALL_FULL_MANDIR}/ru
  ${CMAKE_INSTALL_FULL_MANDIR}/ru/man1
  ${CMAKE_INSTALL_FULL_DATADIR}/applications
  ${CMAKE_INSTALL_FULL_DATADIR}/metainfo
  ${CMAKE_INSTALL_FULL_DATADIR}/licenses
  ${CMAKE_INSTALL_FULL_DATADIR}/bash-completion
  ${CMAKE_INSTALL_FULL_DATADIR}/bash-completion/completions
  ${CMAKE_INSTALL_FULL_DATADIR}/icons
  ${CMAKE_INSTALL_FULL_DATADIR}/icons/hicolor
  ${CMAKE_INSTALL_FULL_DATADIR}/icons/hicolor/scalable
  ${CMAKE_INSTALL_FULL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size 16 24 32 48 64 128 256)
  list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    ${CMAKE_INSTALL_FULL_DATADIR}/icons/hicolor/${size}x${size}
    ${CMAKE_INSTALL_FULL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()

# Name, summary (the Debian synopsis, capitalised as RPM wants it) and description (the
# Debian extended text) of each package.
foreach(pair keytransfer:brelo-keytransfer ztcrypto:libztcrypto1 ztcrypto_dev:ztcrypto-devel)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 component)
  list(GET pair 1 package)
  string(TOUPPER ${component} upper)
  set(text "${CPACK_COMPONENT_${upper}_DESCRIPTION}")
  string(FIND "${text}" "\n" newline)
  string(SUBSTRING "${text}" 0 ${newline} summary)
  math(EXPR newline "${newline} + 1")
  string(SUBSTRING "${text}" ${newline} -1 description)
  string(SUBSTRING "${summary}" 0 1 first)
  string(SUBSTRING "${summary}" 1 -1 rest)
  string(TOUPPER "${first}" first)
  set(CPACK_RPM_${upper}_PACKAGE_NAME ${package})
  set(CPACK_RPM_${upper}_PACKAGE_SUMMARY "${first}${rest}")
  set(CPACK_RPM_${upper}_PACKAGE_DESCRIPTION "${description}")
  set(CPACK_RPM_${upper}_USER_FILELIST
    "%license %doc ${CMAKE_INSTALL_FULL_DATADIR}/licenses/${package}/copyright")
endforeach()
set(CPACK_RPM_KEYTRANSFER_PACKAGE_GROUP "Applications/System")
set(CPACK_RPM_ZTCRYPTO_PACKAGE_GROUP "System/Libraries")
set(CPACK_RPM_ZTCRYPTO_DEV_PACKAGE_GROUP "Development/Libraries/C and C++")
set(CPACK_RPM_ZTCRYPTO_DEV_PACKAGE_REQUIRES "libztcrypto1 = ${PROJECT_VERSION}")

# The dynamic linker's cache learns of the new library.
file(WRITE ${out}/rpm-ldconfig "/sbin/ldconfig\n")
set(CPACK_RPM_ZTCRYPTO_POST_INSTALL_SCRIPT_FILE ${out}/rpm-ldconfig)
set(CPACK_RPM_ZTCRYPTO_POST_UNINSTALL_SCRIPT_FILE ${out}/rpm-ldconfig)
