# The kernel: freestanding C++20 and assembly for AArch64, linked as a
# position-independent executable whose only dynamic relocations are
# R_AARCH64_RELATIVE entries applied by the boot code itself.

set(KERNEL_TARGET aarch64-none-elf)
set(KERNEL_GEN_DIR ${CMAKE_BINARY_DIR}/include)

# Every directory that holds kernel code. Sources are picked up by globbing so
# that a new file needs no build edit; files under a tests/ folder and the
# in-kernel test framework go only into the test image.
set(KERNEL_DIRS arch init kernel mm lib drivers fs block ipc net security crypto virt)
set(kernel_globs)
foreach(dir ${KERNEL_DIRS})
  list(APPEND kernel_globs ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.S)
endforeach()
file(GLOB_RECURSE kernel_all_sources CONFIGURE_DEPENDS ${kernel_globs})
list(FILTER kernel_all_sources EXCLUDE REGEX "/image\\.lds\\.S$")
set(kernel_test_sources ${kernel_all_sources})
list(FILTER kernel_test_sources INCLUDE REGEX "(/tests/|/kernel/ktest/)")
set(kernel_core_sources ${kernel_all_sources})
list(FILTER kernel_core_sources EXCLUDE REGEX "(/tests/|/kernel/ktest/)")

# Banner facts, fixed at configure time so that rebuilds stay cached.
cmake_host_system_information(RESULT TOVEK_BUILD_HOST QUERY HOSTNAME)
set(TOVEK_BUILD_USER "$ENV{USER}")
if(TOVEK_BUILD_USER STREQUAL "")
  set(TOVEK_BUILD_USER "builder")
endif()
string(TIMESTAMP TOVEK_BUILD_DATE "%a %b %d %H:%M:%S UTC %Y" UTC)
configure_file(${CMAKE_SOURCE_DIR}/init/compile.h.in ${KERNEL_GEN_DIR}/generated/compile.h @ONLY)

set(KERNEL_INCLUDES
  ${KERNEL_GEN_DIR}
  ${CMAKE_SOURCE_DIR}/include
  ${CMAKE_SOURCE_DIR}/arch/arm64/include
  ${CMAKE_SOURCE_DIR}/lib/fdt/shim
  ${LIBFDT_INCLUDE_DIR})

set(KERNEL_COMMON_FLAGS
  --target=${KERNEL_TARGET} -march=armv8-a -mgeneral-regs-only
  -ffreestanding -nostdlibinc -fPIE -fvisibility=hidden
  # Every symbol is defined in the one image: data is reached PC-relative, not through the GOT.
  -fdirect-access-external-data
  -fno-common -fno-strict-aliasing -fno-delete-null-pointer-checks -fwrapv
  -fno-omit-frame-pointer -mno-omit-leaf-frame-pointer
  -fno-asynchronous-unwind-tables -fno-unwind-tables -mbranch-protection=none
  -fno-stack-protector -O2 -g -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)
set(KERNEL_CXX_FLAGS
  -std=c++20 -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
  -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers
  -Wimplicit-fallthrough -Wglobal-constructors
  # Lock rules: see the annotations in include/tovek/compiler.h.
  -Wthread-safety
  -Werror)

function(tovek_kernel_objects name)
  add_library(${name} OBJECT ${ARGN})
  target_include_directories(${name} PRIVATE ${KERNEL_INCLUDES})
  target_compile_options(${name} PRIVATE
    ${KERNEL_COMMON_FLAGS}
    $<$<COMPILE_LANGUAGE:CXX>:${KERNEL_CXX_FLAGS}>
    $<$<COMPILE_LANGUAGE:ASM>:-D__ASSEMBLY__>)
  target_compile_definitions(${name} PRIVATE __KERNEL__)
endfunction()

# Device-tree fixtures of the tests: every tests/*.dts is compiled with dtc
# and built into the test image as __dtb_<name>_begin/_end (see ktest_dtb.h).
find_program(DTC dtc REQUIRED)
set(dts_globs)
foreach(dir ${KERNEL_DIRS})
  list(APPEND dts_globs ${CMAKE_SOURCE_DIR}/${dir}/*.dts)
endforeach()
file(GLOB_RECURSE kernel_test_dts CONFIGURE_DEPENDS ${dts_globs})
list(FILTER kernel_test_dts INCLUDE REGEX "/tests/")
foreach(dts ${kernel_test_dts})
  get_filename_component(dts_name ${dts} NAME_WE)
  string(MAKE_C_IDENTIFIER ${dts_name} dts_sym)
  set(dtb ${CMAKE_BINARY_DIR}/dtb/${dts_name}.dtb)
  set(dtb_asm ${CMAKE_BINARY_DIR}/dtb/${dts_name}.S)
  add_custom_command(
    OUTPUT ${dtb}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/dtb
    COMMAND ${DTC} -q -I dts -O dtb -o ${dtb} ${dts}
    DEPENDS ${dts}
    COMMENT "Compiling device-tree fixture ${dts_name}")
  file(WRITE ${dtb_asm}.in
    "\t.section .rodata, \"a\"\n\t.balign 8\n\t.globl __dtb_${dts_sym}_begin\n__dtb_${dts_sym}_begin:\n"
    "\t.incbin \"${dtb}\"\n\t.globl __dtb_${dts_sym}_end\n__dtb_${dts_sym}_end:\n")
  configure_file(${dtb_asm}.in ${dtb_asm} COPYONLY)
  set_source_files_properties(${dtb_asm} PROPERTIES OBJECT_DEPENDS ${dtb})
  list(APPEND kernel_test_sources ${dtb_asm})
endforeach()

# Each file's would-be module name, its base name with '-' as '_': the
# debug-message sites of built-in code record it as their module.
foreach(src ${kernel_all_sources})
  get_filename_component(modname ${src} NAME_WE)
  string(REPLACE "-" "_" modname ${modname})
  set_property(SOURCE ${src} APPEND PROPERTY COMPILE_DEFINITIONS "KBUILD_MODNAME=\"${modname}\"")
endforeach()

tovek_kernel_objects(kernel_core ${kernel_core_sources})
tovek_kernel_objects(kernel_tests ${kernel_test_sources})
target_compile_definitions(kernel_tests PRIVATE CONFIG_KTEST)

# Our own string routines must not be turned back into calls to themselves.
set_source_files_properties(${CMAKE_SOURCE_DIR}/lib/string.cpp PROPERTIES COMPILE_OPTIONS -fno-builtin)

set(KERNEL_LDS_SRC ${CMAKE_SOURCE_DIR}/arch/arm64/kernel/image.lds.S)
set(KERNEL_LDS ${CMAKE_BINARY_DIR}/image.lds)
list(TRANSFORM KERNEL_INCLUDES PREPEND -I OUTPUT_VARIABLE lds_includes)
add_custom_command(
  OUTPUT ${KERNEL_LDS}
  COMMAND ${CMAKE_C_COMPILER} -E -P -x c -D__ASSEMBLY__ -D__LINKER_SCRIPT__ --target=${KERNEL_TARGET}
          ${lds_includes} -MD -MF ${KERNEL_LDS}.d -MT ${KERNEL_LDS} ${KERNEL_LDS_SRC} -o ${KERNEL_LDS}
  DEPENDS ${KERNEL_LDS_SRC}
  DEPFILE ${KERNEL_LDS}.d
  COMMENT "Preprocessing the kernel linker script")

set(KERNEL_LDFLAGS
  -pie --no-dynamic-linker -z notext -z norelro --no-apply-dynamic-relocs
  --build-id=none -z max-page-size=0x10000 -z noexecstack --fatal-warnings
  -T ${KERNEL_LDS})

# tovek_link_image(NAME IMAGE OBJECT-LIBRARIES...): links NAME.elf (with
# symbols) and IMAGE (the raw boot image), sorts the exception table of the
# ELF in place before the image is cut from it, and checks that every object
# of the dependency archives finds the symbols it needs in the linked kernel.
function(tovek_link_image name image_name)
  set(objs)
  foreach(lib ${ARGN})
    list(APPEND objs $<TARGET_OBJECTS:${lib}>)
  endforeach()
  set(elf ${CMAKE_BINARY_DIR}/${name}.elf)
  set(image ${CMAKE_BINARY_DIR}/${image_name})
  add_custom_command(
    OUTPUT ${elf} ${image}
    COMMAND ${LLD} ${KERNEL_LDFLAGS} -o ${elf} ${objs} ${LIBFDT_ARCHIVE}
    COMMAND $<TARGET_FILE:tovek_sortextable> ${elf}
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-dep-symbols.sh ${LLVM_NM} ${elf} ${LIBFDT_ARCHIVE}
    COMMAND ${LLVM_OBJCOPY} -O binary ${elf} ${image}
    DEPENDS ${ARGN} ${objs} ${KERNEL_LDS} ${LIBFDT_ARCHIVE} ${CMAKE_SOURCE_DIR}/scripts/check-dep-symbols.sh
            tovek_sortextable
    COMMAND_EXPAND_LISTS
    COMMENT "Linking ${name}")
  add_custom_target(${name}-image ALL DEPENDS ${elf} ${image})
endfunction()

tovek_link_image(tovek Image kernel_core)
tovek_link_image(tovek-test Image-test kernel_core kernel_tests)

# The boot image as a file: header, PE/COFF header and relocations.
add_test(NAME image.header COMMAND tovek_imagecheck ${CMAKE_BINARY_DIR}/Image ${CMAKE_BINARY_DIR}/tovek.elf)
add_test(NAME image.header-test-image COMMAND tovek_imagecheck ${CMAKE_BINARY_DIR}/Image-test ${CMAKE_BINARY_DIR}/tovek-test.elf)
