# Dependencies are Debian's arm64 static libraries, unpacked into the build
# tree (never installed on the host). scripts/fetch-deps.sh downloads and
# unpacks them once; later configure runs reuse what is there.

set(TOVEK_DEPS_DIR ${CMAKE_BINARY_DIR}/deps CACHE PATH "Unpacked arm64 dependency packages")
set(TOVEK_DEPS_PACKAGES libfdt-dev)

execute_process(
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/fetch-deps.sh ${TOVEK_DEPS_DIR} ${TOVEK_DEPS_PACKAGES}
  RESULT_VARIABLE deps_result)
if(NOT deps_result EQUAL 0)
  message(FATAL_ERROR "could not fetch the arm64 dependency packages (run scripts/setup-host.sh first)")
endif()

file(GLOB LIBFDT_ARCHIVE ${TOVEK_DEPS_DIR}/root/usr/lib/*/libfdt.a)
if(NOT LIBFDT_ARCHIVE)
  message(FATAL_ERROR "libfdt.a not found under ${TOVEK_DEPS_DIR}")
endif()
set(LIBFDT_INCLUDE_DIR ${TOVEK_DEPS_DIR}/root/usr/include)
