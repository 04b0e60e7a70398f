# The libraries of the Windows build, in the shapes the source folders link against
# (Boost::json, Boost::url, OpenSSL::SSL/Crypto, PkgConfig::SODIUM, Threads::Threads).
# Boost is used from Debian's headers: Boost.JSON and Boost.URL are compiled from their
# src.hpp, one translation unit each, instead of Debian's Linux libraries.
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR ${PARLOX_MINGW_OPENSSL})
find_package(OpenSSL 3 REQUIRED)
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

# -O3 brings g++ 12's false -Wrestrict reports from inside libstdc++; the Linux build's -O2.
string(REPLACE "-O3" "-O2" CMAKE_CXX_FLAGS_RELEASE "${CMAKE_CXX_FLAGS_RELEASE}")
string(REPLACE "-O3" "-O2" CMAKE_C_FLAGS_RELEASE "${CMAKE_C_FLAGS_RELEASE}")

# Windows 10 is the oldest system parlox runs on.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
# Asio picks its internal threads, mutexes and events by whether _POSIX_THREADS is defined
# when its configuration is read, and with this compiler's POSIX thread model <thread> or
# <mutex> defines it: a file that includes them before Asio gets POSIX threads, one that
# includes Asio first gets Windows threads, and the two disagree on the layout of the same
# objects. A loop made in one and destroyed in the other joined its timer thread through the
# wrong type: a hang or a crash when the loop ends. One choice for every file.
add_compile_definitions(BOOST_ASIO_HAS_PTHREADS=1)
# Each coroutine file is one big object; the COFF section limit is too small for it.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wa,-mbig-obj>)

add_library(parlox_boost_headers INTERFACE)
target_include_directories(parlox_boost_headers SYSTEM INTERFACE ${PARLOX_MINGW_BOOST_INCLUDE})
target_link_libraries(parlox_boost_headers INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS parlox_boost_headers)

add_library(parlox_boost_json STATIC ${PROJECT_SOURCE_DIR}/cmake/boost_json.cpp)
target_link_libraries(parlox_boost_json PUBLIC parlox_boost_headers)
target_compile_options(parlox_boost_json PRIVATE -w)
add_library(Boost::json ALIAS parlox_boost_json)

add_library(parlox_boost_url STATIC ${PROJECT_SOURCE_DIR}/cmake/boost_url.cpp)
target_link_libraries(parlox_boost_url PUBLIC parlox_boost_headers)
target_compile_options(parlox_boost_url PRIVATE -w)
add_library(Boost::url ALIAS parlox_boost_url)

# OpenSSL's own needs on Windows, and ours: the certificate store (crypt32), the adapter
# list (iphlpapi), the known folders (shell32, ole32).
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 gdi32 crypt32 bcrypt)

add_library(parlox_sodium STATIC IMPORTED GLOBAL)
set_target_properties(parlox_sodium PROPERTIES
  IMPORTED_LOCATION ${PARLOX_MINGW_SODIUM}/lib/libsodium.a
  INTERFACE_INCLUDE_DIRECTORIES ${PARLOX_MINGW_SODIUM}/include
  INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)
add_library(PkgConfig::SODIUM ALIAS parlox_sodium)
