# Installation: the library, its headers, quillmark.pc, the CMake package quillmark (imported
# target quillmark::quillmark), Updater with its man page and bash completion, and the udev rule
# that gives the user at the seat access to the family's devices.
include(CMakePackageConfigHelpers)

install(TARGETS quillmark EXPORT quillmarkTargets)
install(TARGETS Updater)
# The class layer's folder appears only once classes exist; each folder is taken as it is at
# install time.
install(DIRECTORY common/include/quillmark DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY classes/include/quillmark DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} OPTIONAL)

# Relocatable: the prefix is found from where the file lies, so --prefix and DESTDIR both work.
file(RELATIVE_PATH QM_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
configure_file(cmake/quillmark.pc.in quillmark.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quillmark.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(QM_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quillmark)
install(EXPORT quillmarkTargets NAMESPACE quillmark:: DESTINATION ${QM_CMAKE_PACKAGE_DIR})
configure_package_config_file(cmake/quillmarkConfig.cmake.in quillmarkConfig.cmake
                              INSTALL_DESTINATION ${QM_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(quillmarkConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quillmarkConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/quillmarkConfigVersion.cmake
        DESTINATION ${QM_CMAKE_PACKAGE_DIR})

if(WIN32)
  # The C++ runtime the programs and the DLL share goes beside them.
  install(FILES ${QM_WINDOWS_RUNTIME_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR})
  return()
endif()

configure_file(packaging/Updater.1 Updater.1 @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/Updater.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/Updater.bash-completion DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME Updater)

# udev reads rules only from its own folder, whatever the install prefix (stage with DESTDIR, or
# set QM_UDEV_RULES_DIR). The rule must name the vendor id the library looks for.
pkg_get_variable(QM_UDEV_DIR udev udevdir)
if(NOT QM_UDEV_DIR)
  set(QM_UDEV_DIR /usr/lib/udev)
endif()
set(QM_UDEV_RULES_DIR ${QM_UDEV_DIR}/rules.d CACHE PATH "Where the udev rule is installed")
set(QM_USB_IDENTITY_HEADER common/include/quillmark/vUsbIdentity.h)
set(QM_UDEV_RULE packaging/60-quillmark.rules)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QM_USB_IDENTITY_HEADER}
             ${QM_UDEV_RULE})
file(READ ${QM_USB_IDENTITY_HEADER} QM_USB_IDENTITY)
if(NOT QM_USB_IDENTITY MATCHES "#define V_FAMILY_VENDOR_ID \\(\\(uint16_t\\)0x([0-9A-Fa-f]+)\\)")
  message(FATAL_ERROR "V_FAMILY_VENDOR_ID not found in ${QM_USB_IDENTITY_HEADER}")
endif()
string(TOLOWER ${CMAKE_MATCH_1} QM_VENDOR_ID)
file(STRINGS ${QM_UDEV_RULE} QM_UDEV_VENDOR_LINES REGEX "idVendor")
if(NOT QM_UDEV_VENDOR_LINES MATCHES "ATTR{idVendor}==\"${QM_VENDOR_ID}\"")
  message(FATAL_ERROR "${QM_UDEV_RULE} must match vendor id ${QM_VENDOR_ID} (V_FAMILY_VENDOR_ID)")
endif()
set(QM_BOOT_ROM_IDENTITY_HEADER Updater/UpdaterLib/source/recovery/SdpProtocol.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QM_BOOT_ROM_IDENTITY_HEADER})
file(READ ${QM_BOOT_ROM_IDENTITY_HEADER} QM_BOOT_ROM_IDENTITY)
if(NOT QM_BOOT_ROM_IDENTITY MATCHES
   "kVendorId = 0x([0-9A-Fa-f]+);[^;]*kProductId = 0x([0-9A-Fa-f]+);")
  message(FATAL_ERROR "kVendorId and kProductId not found in ${QM_BOOT_ROM_IDENTITY_HEADER}")
endif()
string(TOLOWER ${CMAKE_MATCH_1} QM_BOOT_ROM_VENDOR)
string(TOLOWER ${CMAKE_MATCH_2} QM_BOOT_ROM_PRODUCT)
set(QM_BOOT_ROM_MATCH
    "ATTR{idVendor}==\"${QM_BOOT_ROM_VENDOR}\", ATTR{idProduct}==\"${QM_BOOT_ROM_PRODUCT}\"")
if(NOT QM_UDEV_VENDOR_LINES MATCHES "${QM_BOOT_ROM_MATCH}")
  message(FATAL_ERROR "${QM_UDEV_RULE} must cover the boot ROM's ${QM_BOOT_ROM_MATCH}")
endif()
install(FILES ${QM_UDEV_RULE} DESTINATION ${QM_UDEV_RULES_DIR})
