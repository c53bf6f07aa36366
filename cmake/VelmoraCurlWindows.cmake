# libcurl for the Windows build, cross-compiled from Debian's curl source package with the same
# toolchain: a static library with Schannel (the system's TLS) and zlib from Debian's mingw
# package (libz-mingw-w64-dev), speaking only http and https.
#
# It is curl's own CMake build run as an external project, so that curl's configure checks and
# options stay out of this project's cache. The result is cached in the build tree
# (<build>/third_party/curl; its curl-config there lists the features): it is configured and
# compiled once, on the first build that needs it, and again only when this file's options
# change.
#
# Provides CURL::libcurl (velmora_curl, below) and ZLIB::ZLIB. Only the
# targets that use the network queue link it: the updater does not.

include(ExternalProject)

set(_curl_src "${VELMORA_THIRD_PARTY_SRC}/curl")
set(_curl_root "${CMAKE_BINARY_DIR}/third_party/curl")
set(_curl_library "${_curl_root}/build/lib/libcurl.a")

list(GET CMAKE_FIND_ROOT_PATH 0 _zlib_root)  # the cross toolchain's own root
if(NOT EXISTS "${_zlib_root}/lib/libz.a" OR NOT EXISTS "${_zlib_root}/include/zlib.h")
  message(FATAL_ERROR "The mingw zlib (${_zlib_root}/lib/libz.a) is missing: run scripts/setup.sh")
endif()

# zlib from Debian's mingw package, also for the tests' compressing servers.
add_library(ZLIB::ZLIB STATIC IMPORTED GLOBAL)
set_target_properties(ZLIB::ZLIB PROPERTIES IMPORTED_LOCATION "${_zlib_root}/lib/libz.a")

# Nested Ninja would otherwise take every core of the machine, whatever -j the outer build has.
cmake_host_system_information(RESULT _cores QUERY NUMBER_OF_LOGICAL_CORES)
if(_cores GREATER 4)
  set(_cores 4)
endif()
set(VELMORA_CURL_BUILD_JOBS "${_cores}" CACHE STRING "Parallel jobs for the libcurl cross-build")

set(_curl_options
  -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
  -DCMAKE_BUILD_TYPE=Release
  # Source paths in the library (curl's __FILE__) relative to this tree, as in the project's own
  # code, so that the library, and every program that links it, is the same bytes whatever
  # folder it is built in.
  "-DCMAKE_C_FLAGS=-ffile-prefix-map=${VELMORA_SOURCE_PREFIX}/= -ffile-prefix-map=${CMAKE_BINARY_DIR}/=build/"
  -DBUILD_SHARED_LIBS=OFF
  -DBUILD_CURL_EXE=OFF
  -DBUILD_TESTING=OFF
  -DENABLE_MANUAL=OFF
  -DCURL_ENABLE_EXPORT_TARGET=OFF
  -DPICKY_COMPILER=OFF
  # The system's certificate store unless a request names a bundle: no path of the build
  # machine is built in.
  -DCURL_CA_BUNDLE=none
  -DCURL_CA_PATH=none
  -DCURL_CA_FALLBACK=OFF
  # Windows 7 and later, like the program.
  -DCURL_TARGET_WINDOWS_VERSION=0x0601
  # TLS through Schannel only.
  -DCURL_ENABLE_SSL=ON
  -DCURL_USE_SCHANNEL=ON
  -DCURL_USE_OPENSSL=OFF
  -DCURL_USE_MBEDTLS=OFF
  -DCURL_USE_WOLFSSL=OFF
  -DCURL_USE_BEARSSL=OFF
  -DCURL_USE_NSS=OFF
  # http and https, nothing else.
  -DHTTP_ONLY=ON
  -DCURL_DISABLE_DICT=ON
  -DCURL_DISABLE_FILE=ON
  -DCURL_DISABLE_FTP=ON
  -DCURL_DISABLE_GOPHER=ON
  -DCURL_DISABLE_IMAP=ON
  -DCURL_DISABLE_LDAP=ON
  -DCURL_DISABLE_LDAPS=ON
  -DCURL_DISABLE_MQTT=ON
  -DCURL_DISABLE_POP3=ON
  -DCURL_DISABLE_RTSP=ON
  -DCURL_DISABLE_SMB=ON
  -DCURL_DISABLE_SMTP=ON
  -DCURL_DISABLE_TELNET=ON
  -DCURL_DISABLE_TFTP=ON
  # Features the queue never asks for.
  -DCURL_DISABLE_ALTSVC=ON
  -DCURL_DISABLE_DOH=ON
  -DCURL_DISABLE_MIME=ON
  -DCURL_DISABLE_NETRC=ON
  -DCURL_DISABLE_HTTP_AUTH=ON
  -DCURL_DISABLE_CRYPTO_AUTH=ON
  -DCURL_DISABLE_NTLM=ON
  -DCURL_DISABLE_LIBCURL_OPTION=ON
  -DCURL_DISABLE_GETOPTIONS=ON
  -DCURL_WINDOWS_SSPI=OFF
  -DCURL_USE_GSSAPI=OFF
  -DENABLE_WEBSOCKETS=OFF
  -DENABLE_UNIX_SOCKETS=OFF
  # No other libraries than zlib.
  -DCURL_ZLIB=ON
  -DZLIB_INCLUDE_DIR=${_zlib_root}/include
  -DZLIB_LIBRARY=${_zlib_root}/lib/libz.a
  -DCURL_BROTLI=OFF
  -DCURL_ZSTD=OFF
  -DUSE_NGHTTP2=OFF
  -DUSE_LIBIDN2=OFF
  -DCURL_USE_LIBPSL=OFF
  -DCURL_USE_LIBSSH2=OFF
  -DCURL_USE_LIBSSH=OFF
  -DENABLE_ARES=OFF
  # Name resolution on a thread of its own, so the queue's worker is never held by it.
  -DENABLE_THREADED_RESOLVER=ON
)

ExternalProject_Add(velmora_curl_build
  SOURCE_DIR "${_curl_src}"
  PREFIX "${_curl_root}"
  BINARY_DIR "${_curl_root}/build"
  CMAKE_GENERATOR "${CMAKE_GENERATOR}"
  CMAKE_ARGS ${_curl_options}
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> -j ${VELMORA_CURL_BUILD_JOBS}
  # Used where it is built (headers from the source tree): nothing to install.
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS "${_curl_library}"
  # The source tree is Debian's and shared: nothing is downloaded, patched or written there.
  DOWNLOAD_COMMAND ""
  UPDATE_COMMAND ""
  LOG_CONFIGURE ON
  LOG_BUILD ON
  LOG_OUTPUT_ON_FAILURE ON)

# velmora_curl (velmora::curl in the installed package) is what the queue links: libcurl's
# headers, the library and what it needs (Winsock, the certificate store and Schannel's helpers,
# the system's random numbers, zlib). The package carries the library and zlib in its lib
# folder; its config file names them velmora::curl_library (cmake/VelmoraConfig.cmake.in).
add_library(velmora_curl_library STATIC IMPORTED GLOBAL)
set_target_properties(velmora_curl_library PROPERTIES IMPORTED_LOCATION "${_curl_library}")
target_link_libraries(velmora_curl_library INTERFACE ZLIB::ZLIB ws2_32 advapi32 crypt32 bcrypt)
add_dependencies(velmora_curl_library velmora_curl_build)
add_library(velmora_curl INTERFACE)
target_include_directories(velmora_curl SYSTEM INTERFACE
  "$<BUILD_INTERFACE:${_curl_src}/include>" "$<INSTALL_INTERFACE:include/velmora/deps>")
target_compile_definitions(velmora_curl INTERFACE CURL_STATICLIB)
target_link_libraries(velmora_curl INTERFACE
  "$<BUILD_INTERFACE:velmora_curl_library>" "$<INSTALL_INTERFACE:velmora::curl_library>")
add_dependencies(velmora_curl velmora_curl_build)
add_library(CURL::libcurl ALIAS velmora_curl)
velmora_export(velmora_curl)
if(VELMORA_INSTALL)
  install(DIRECTORY "${_curl_src}/include/curl" DESTINATION include/velmora/deps FILES_MATCHING PATTERN "*.h")
  install(FILES "${_curl_library}" "${_zlib_root}/lib/libz.a" DESTINATION lib)
endif()
