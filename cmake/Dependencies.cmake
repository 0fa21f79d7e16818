# The system libraries, all from Debian 12 packages (scripts/setup installs them).
find_package(Threads REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(uriparser 0.9 CONFIG REQUIRED char)
find_package(ICU 72 REQUIRED COMPONENTS uc i18n)

# Asio ships without a package file; it is used standalone.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(korvanel_asio INTERFACE)
target_include_directories(korvanel_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# Asio picks aligned_alloc or operator new for its recycled memory depending on
# whether a standard header came before its own; translation units that
# disagree free one kind with the other. Pinning the choice keeps them alike.
target_compile_definitions(korvanel_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
  ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(korvanel_asio INTERFACE Threads::Threads)
# Asio looks for coroutines in libc++'s experimental header when built by
# clang; with libstdc++ (the fuzz build) it must be told they are standard.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_definitions(korvanel_asio INTERFACE ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()

if(KORVANEL_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KORVANEL_BENCH)
  find_package(benchmark REQUIRED)
endif()

# The desktop shell; without Qt the core, transport, loopback and watcher
# still build.
find_package(Qt6 6.4 COMPONENTS Widgets DBus Svg)
