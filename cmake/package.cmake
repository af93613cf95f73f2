# Debian packages, built by "cmake --build build --target package" into
# build/: printer-driver-druv from the install component "driver", and
# druv-printer-app from the component "app" when the printer application is
# built.  Run-time dependencies on shared libraries come from dpkg-shlibdeps
# (Debian package dpkg-dev).
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGE_NAME rastertodruv)
set(CPACK_PACKAGE_VENDOR "the rastertodruv developers")
set(CPACK_PACKAGE_CONTACT "rastertodruv developers <rastertodruv@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Directories that install() makes follow the umask otherwise.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_COMPONENTS_ALL driver)
set(CPACK_DEBIAN_DRIVER_PACKAGE_NAME printer-driver-druv)
set(CPACK_DEBIAN_DRIVER_PACKAGE_SECTION text)
# The scheduler hands the filter raster pages that cups-filters renders,
# with Ghostscript for PostScript and PDF.
set(CPACK_DEBIAN_DRIVER_PACKAGE_DEPENDS "cups-filters, ghostscript")
set(CPACK_DEBIAN_DRIVER_PACKAGE_RECOMMENDS "cups")
set(CPACK_COMPONENT_DRIVER_DESCRIPTION
    "printer driver for DRUV thermal label printers
A CUPS raster filter and PPDs for thermal label printers that speak the
DRUV command language (generic 2-inch and 4-inch models at 203 and 300
dpi). Every page becomes a 1-bit label bitmap; the job carries the label
size, gap or black-mark sensing, speed, darkness, ribbon and the tear,
peel or cutter setting.

Also included: druv-inspect, which reads a DRUV job back, checks it and
draws every label as a PNG, and druv-settings, which saves printer
settings and command blocks into a queue's PPD.")

if(TARGET druv-printer-app)
  list(APPEND CPACK_COMPONENTS_ALL app)
  set(CPACK_DEBIAN_APP_PACKAGE_NAME druv-printer-app)
  set(CPACK_DEBIAN_APP_PACKAGE_SECTION net)
  # adduser, deb-systemd-helper and deb-systemd-invoke in the maintainer
  # scripts; MuPDF's mutool renders PDF jobs.
  set(CPACK_DEBIAN_APP_PACKAGE_DEPENDS "adduser, init-system-helpers (>= 1.52), mupdf-tools")
  # Network printers are found and the app's printers advertised through
  # an mDNS daemon; without one the app leaves discovery out and says so.
  set(CPACK_DEBIAN_APP_PACKAGE_RECOMMENDS "avahi-daemon")
  set(CPACK_DEBIAN_APP_PACKAGE_CONTROL_EXTRA
      ${CMAKE_SOURCE_DIR}/packaging/app/postinst
      ${CMAKE_SOURCE_DIR}/packaging/app/prerm
      ${CMAKE_SOURCE_DIR}/packaging/app/postrm)
  set(CPACK_DEBIAN_APP_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
  set(CPACK_COMPONENT_APP_DESCRIPTION
      "printer application for DRUV thermal label printers
An IPP printer application for thermal label printers that speak the DRUV
command language: any IPP client (CUPS with the everywhere driver, a phone,
a desktop) prints PNG, JPEG, PWG raster and PDF labels to it, with the same
bytes as the CUPS filter. Printer settings and command blocks are kept by
the application and set on its web pages.

The package runs it as the system service druv-printer-app.")
endif()

include(CPack)
