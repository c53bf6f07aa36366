# Third-party dependencies, all from Debian. Linux uses the installed packages; the Windows
# build compiles what it needs from Debian's sources (jsoncpp, libcurl, GoogleTest) and takes
# the header-only libraries (utfcpp, date) from the installed packages.

set(VELMORA_THIRD_PARTY_SRC "${VELMORA_SOURCE_ROOT}/third_party/.src" CACHE PATH
    "Debian source packages unpacked by scripts/setup.sh")

# Header-only libraries. Their Debian include folders also hold unrelated headers, so the
# ones we use are staged into the build tree and only that folder is put on the include path
# (the cross compiler must never see the host's /usr/include).
set(_staged "${CMAKE_BINARY_DIR}/staged-include")
foreach(pair "utf8cpp/utf8.h;utf8.h" "utf8cpp/utf8;utf8" "date;date")
  list(GET pair 0 from)
  list(GET pair 1 to)
  if(NOT EXISTS "/usr/include/${from}")
    message(FATAL_ERROR "Missing /usr/include/${from}: run scripts/setup.sh")
  endif()
  if(NOT EXISTS "${_staged}/${to}")
    get_filename_component(parent "${_staged}/${to}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    file(CREATE_LINK "/usr/include/${from}" "${_staged}/${to}" SYMBOLIC)
  endif()
endforeach()
# No public header of the project includes them, so the installed package carries neither.
add_library(velmora_utfcpp INTERFACE)
target_include_directories(velmora_utfcpp SYSTEM INTERFACE "$<BUILD_INTERFACE:${_staged}>")
add_library(velmora_date INTERFACE)
target_include_directories(velmora_date SYSTEM INTERFACE "$<BUILD_INTERFACE:${_staged}>")
velmora_export(velmora_utfcpp)
velmora_export(velmora_date)

if(WIN32)
  # jsoncpp, cross-built from Debian's source package (three sources, no configuration).
  set(_jsoncpp "${VELMORA_THIRD_PARTY_SRC}/jsoncpp")
  if(NOT EXISTS "${_jsoncpp}/src/lib_json/json_value.cpp")
    message(FATAL_ERROR "jsoncpp sources not found in ${_jsoncpp}: run scripts/setup.sh")
  endif()
  add_library(velmora_jsoncpp STATIC
    "${_jsoncpp}/src/lib_json/json_reader.cpp"
    "${_jsoncpp}/src/lib_json/json_value.cpp"
    "${_jsoncpp}/src/lib_json/json_writer.cpp")
  # The package installs its headers beside the project's (json/ and curl/ under
  # include/velmora/deps), since no Debian package provides them for the cross toolchain.
  target_include_directories(velmora_jsoncpp SYSTEM PUBLIC
    "$<BUILD_INTERFACE:${_jsoncpp}/include>" "$<INSTALL_INTERFACE:include/velmora/deps>")
  target_include_directories(velmora_jsoncpp PRIVATE "${_jsoncpp}/src/lib_json")
  target_compile_features(velmora_jsoncpp PRIVATE cxx_std_11)
  target_compile_options(velmora_jsoncpp PRIVATE
                         ${VELMORA_PREFIX_MAPS}
                         $<$<BOOL:${VELMORA_GC_SECTIONS}>:-ffunction-sections -fdata-sections>)
  add_library(JsonCpp::JsonCpp ALIAS velmora_jsoncpp)
  velmora_export(velmora_jsoncpp)
  if(VELMORA_INSTALL)
    install(DIRECTORY "${_jsoncpp}/include/json" DESTINATION include/velmora/deps)
  endif()

  # libcurl, cross-built from Debian's source package (Schannel, zlib, http and https only).
  if(NOT EXISTS "${VELMORA_THIRD_PARTY_SRC}/curl/CMakeLists.txt")
    message(FATAL_ERROR "curl sources not found in ${VELMORA_THIRD_PARTY_SRC}/curl: run scripts/setup.sh")
  endif()
  include(VelmoraCurlWindows)

  # GoogleTest from the sources Debian's googletest package installs.
  if(BUILD_TESTING)
    # Test servers: cpp-httplib as one header, from Debian's source package (the binary
    # package holds a library for the host only). Plain http: the Windows tests reach https
    # through a TLS front on the host (common/tests/net/tls_front.py).
    set(_httplib "${VELMORA_THIRD_PARTY_SRC}/cpp-httplib")
    if(NOT EXISTS "${_httplib}/httplib.h")
      message(FATAL_ERROR "cpp-httplib sources not found in ${_httplib}: run scripts/setup.sh")
    endif()
    add_library(velmora_httplib INTERFACE)
    target_include_directories(velmora_httplib SYSTEM INTERFACE "${_httplib}")
    target_link_libraries(velmora_httplib INTERFACE ws2_32)

    set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
    # (googletest's own CMakeLists.txt provides the GTest:: aliases)

    # Google Benchmark from Debian's source package, for the benchmarks that also run under
    # Wine. Optional: without it those benchmarks are simply not built.
    set(_benchmark "${VELMORA_THIRD_PARTY_SRC}/benchmark")
    if(EXISTS "${_benchmark}/CMakeLists.txt")
      set(BENCHMARK_ENABLE_TESTING OFF CACHE BOOL "" FORCE)
      set(BENCHMARK_ENABLE_GTEST_TESTS OFF CACHE BOOL "" FORCE)
      set(BENCHMARK_ENABLE_INSTALL OFF CACHE BOOL "" FORCE)
      set(BENCHMARK_ENABLE_WERROR OFF CACHE BOOL "" FORCE)
      set(BENCHMARK_ENABLE_ASSEMBLY_TESTS OFF CACHE BOOL "" FORCE)
      # Debian's source has no git history, from which the project would take its version.
      set(GIT_VERSION "0.0.0")
      add_subdirectory("${_benchmark}" "${CMAKE_BINARY_DIR}/benchmark" EXCLUDE_FROM_ALL)
    else()
      message(STATUS "Google Benchmark sources not in ${_benchmark}: no Windows benchmarks (run scripts/setup.sh)")
    endif()
  endif()

  # Every Windows test runs in one Wine prefix inside the build tree, created once per run.
  set(VELMORA_WINE_PREFIX "${CMAKE_BINARY_DIR}/wineprefix")
  set(CMAKE_CROSSCOMPILING_EMULATOR "${VELMORA_SOURCE_ROOT}/cmake/wine-run.sh;--prefix;${VELMORA_WINE_PREFIX}")
  if(BUILD_TESTING)
    add_test(NAME wine_prefix COMMAND "${VELMORA_SOURCE_ROOT}/cmake/wine-run.sh" --prefix "${VELMORA_WINE_PREFIX}" --init)
    set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine_prefix TIMEOUT 600)
  endif()
else()
  find_package(jsoncpp CONFIG QUIET)
  if(TARGET jsoncpp_lib AND NOT TARGET JsonCpp::JsonCpp)
    add_library(JsonCpp::JsonCpp ALIAS jsoncpp_lib)
  endif()
  if(NOT TARGET JsonCpp::JsonCpp)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
    add_library(JsonCpp::JsonCpp ALIAS PkgConfig::JSONCPP)
  endif()
  find_package(CURL REQUIRED)
  find_package(Threads REQUIRED)
  if(BUILD_TESTING)
    find_package(GTest REQUIRED)
    find_package(OpenSSL REQUIRED)
    find_package(ZLIB REQUIRED)  # test servers that send compressed answers
    # Test servers. Debian's cpp-httplib is a compiled library: its header declares what
    # libcpp-httplib.so defines, built with OpenSSL support.
    find_library(VELMORA_CPP_HTTPLIB_LIBRARY cpp-httplib REQUIRED)
    add_library(velmora_httplib INTERFACE)
    target_compile_definitions(velmora_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
    target_link_libraries(velmora_httplib INTERFACE "${VELMORA_CPP_HTTPLIB_LIBRARY}"
                          OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
  endif()
  find_package(benchmark QUIET)
  find_package(spdlog QUIET)
endif()
