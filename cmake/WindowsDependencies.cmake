# The Windows build's dependencies: zlib from Debian's mingw package, and libzmq, czmq and libcurl
# built as static libraries into QM_WINDOWS_PREFIX by scripts/build-windows-deps. USB and HID go
# through the system's own SetupAPI, WinUSB and hid.dll, so libusb and hidapi are not needed.
set(QM_PLATFORM_BACKEND win32)
# The C runtime's printf family as C99 has it (%zu, %lld, %Lf), as on Linux.
add_compile_definitions(__USE_MINGW_ANSI_STDIO=1)
if(NOT QM_WINDOWS_PREFIX)
  message(FATAL_ERROR "Set QM_WINDOWS_PREFIX to the folder scripts/build-windows-deps filled")
endif()

# name library-file compile-definition system-libraries...
function(qm_windows_static_library name file definition)
  find_library(QM_${name}_ARCHIVE ${file} PATHS ${QM_WINDOWS_PREFIX}/lib NO_DEFAULT_PATH REQUIRED)
  add_library(qm_${name} STATIC IMPORTED)
  set_target_properties(qm_${name} PROPERTIES IMPORTED_LOCATION ${QM_${name}_ARCHIVE}
                        INTERFACE_INCLUDE_DIRECTORIES ${QM_WINDOWS_PREFIX}/include
                        INTERFACE_COMPILE_DEFINITIONS ${definition}
                        INTERFACE_LINK_LIBRARIES "${ARGN}")
endfunction()

qm_windows_static_library(zmq libzmq.a ZMQ_STATIC ws2_32 iphlpapi rpcrt4)
qm_windows_static_library(czmq libczmq.a CZMQ_STATIC qm_zmq)
qm_windows_static_library(curl libcurl.a CURL_STATICLIB ZLIB::ZLIB ws2_32 crypt32 secur32 bcrypt
                          advapi32 normaliz)

set(QM_LIBRARY_DEPENDENCIES Threads::Threads qm_zmq qm_czmq ws2_32 iphlpapi setupapi winusb hid
    cfgmgr32)
set(QM_APP_DEPENDENCIES Threads::Threads ZLIB::ZLIB qm_curl)

# The compiler's runtime DLLs (C++ library, unwinder, threads), which every program of the
# family's C++ interface must share with the DLL.
set(QM_WINDOWS_RUNTIME_DLLS)
foreach(runtime libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
                  OUTPUT_VARIABLE location OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${location}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not know ${runtime}")
  endif()
  list(APPEND QM_WINDOWS_RUNTIME_DLLS ${location})
endforeach()
# Programs and DLLs of the build sit in one folder with that runtime, as Windows finds DLLs.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
file(COPY ${QM_WINDOWS_RUNTIME_DLLS} DESTINATION ${CMAKE_BINARY_DIR})
