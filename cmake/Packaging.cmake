# Debian packages from the install components, split as Debian splits a
# library: libvantelo1 (the shared library alone, so that two programs can
# share it and its SONAME can move on beside an older one), libvantelo-dev
# (what a cash-register program builds against) and dialogue-concert (the
# tool, the simulator and everything else a person runs). scripts/package.sh
# builds them.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dialogue-concert)
set(CPACK_PACKAGE_VENDOR "Dialogue DLL Protocole Concert")
set(CPACK_PACKAGE_CONTACT "Dialogue DLL Protocole Concert developers <concert@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL library development tool)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# dpkg-shlibdeps finds what the programs need; libvantelo1 declares its
# SONAME in a shlibs file, so that packages built against it depend on it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The tool's libVantelo.so.1 is in another of these packages: dpkg-shlibdeps
# finds it in the build tree, and the Depends below name its package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
set(CPACK_STRIP_FILES ON)

set(vantelo_package libvantelo${VANTELO_SOVERSION})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${vantelo_package})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION "Card payment terminal library (Concert protocol over a serial line)\nlibVantelo speaks to a card payment terminal over a serial port: it opens\nthe line and sends debit, credit, cancellation, duplicate and cheque\nrequests for a cash register.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvantelo-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${vantelo_package} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "Card payment terminal library: development files\nThe header vantelo.h, the link to libVantelo.so, vantelo.pc for pkg-config\nand the CMake package Vantelo (imported target Vantelo::Vantelo).")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME dialogue-concert)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${vantelo_package} (= ${PROJECT_VERSION})")
# The windows' font.
set(CPACK_DEBIAN_TOOL_PACKAGE_RECOMMENDS fonts-liberation)
set(CPACK_COMPONENT_TOOL_DESCRIPTION "Drives a card payment terminal by hand over a serial line\nDialogue DLL Protocole Concert is a desktop tool (French interface) with\nwhich an operator opens the link to a card payment terminal and sends it\nrequests; terminal-simulator plays the terminal on a pseudo-terminal, for\ntrying everything without hardware.")

include(CPack)
