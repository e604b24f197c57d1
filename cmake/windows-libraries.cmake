# The libraries of the Windows build, from the prefix scripts/windows-deps.sh
# fills: static OpenSSL and libcurl, and the header-only libraries, fmt in
# its header-only mode.
if(NOT CALVANE_WINDEPS)
  message(FATAL_ERROR "CALVANE_WINDEPS must name the prefix of scripts/windows-deps.sh")
endif()
set(OPENSSL_USE_STATIC_LIBS ON)
set(OPENSSL_ROOT_DIR ${CALVANE_WINDEPS})
find_package(OpenSSL REQUIRED)
# Static OpenSSL needs these system libraries on Windows.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt)
find_package(CURL CONFIG REQUIRED)
if(NOT TARGET CURL::libcurl)
  message(FATAL_ERROR "libcurl's CMake package in ${CALVANE_WINDEPS} has no CURL::libcurl")
endif()

add_library(calvane_header_libs INTERFACE)
target_include_directories(calvane_header_libs SYSTEM INTERFACE ${CALVANE_WINDEPS}/include)
add_library(nlohmann_json::nlohmann_json ALIAS calvane_header_libs)
add_library(calvane_fmt INTERFACE)
target_compile_definitions(calvane_fmt INTERFACE FMT_HEADER_ONLY)
target_link_libraries(calvane_fmt INTERFACE calvane_header_libs)
add_library(fmt::fmt ALIAS calvane_fmt)

# Windows 10 is the oldest system the program runs on; UTF-16 APIs throughout.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
