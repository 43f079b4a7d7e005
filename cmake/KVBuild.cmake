# Shared build settings for product, stand-ins, tools and tests.

set(KV_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers -Wno-cast-function-type)

# Links the compiler runtime (libgcc, libstdc++, winpthread) into the target, so that its
# imports name Windows system DLLs only.
function(kv_static_runtime target)
  target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++)
endfunction()

# The build tree's own Wine prefix: tests, tools and benchmarks run in it (wine-run.sh), and the
# graphics stand-in's system modules are installed into its system folder.
set(KV_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)

# kv_add_subsystem(NAME SOURCES src... [DEPS kv_other...] [LIBS system-lib...])
# Defines the static library kv_NAME of one product subsystem (folder src/NAME). Includes are
# relative to src/ ("core/Log.h") and src/Include ("KavuFilterInterface.h").
function(kv_add_subsystem name)
  cmake_parse_arguments(S "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  add_library(kv_${name} STATIC ${S_SOURCES})
  target_include_directories(kv_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/src/Include)
  target_compile_definitions(kv_${name} PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
  target_compile_options(kv_${name} PRIVATE ${KV_WARNINGS})
  target_link_libraries(kv_${name} PUBLIC ${S_DEPS} ${S_LIBS})
endfunction()

# kv_copy_beside(<target> <dll-target> <destination> [name]): after each build of <target>, copies
# the DLL of <dll-target> into <destination> (under [name] when given). <target> relinks whenever
# the DLL changes, so the copy never goes stale beside it.
function(kv_copy_beside target dll destination)
  add_dependencies(${target} ${dll})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${dll}>)
  if(ARGC GREATER 3)
    set(to ${destination}/${ARGV3})
  else()
    set(to ${destination}/)
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${destination}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${dll}> ${to})
endfunction()
