# Shared build settings for product, stand-ins, tools and tests.

set(KV_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers -Wno-cast-function-type)

# Links the compiler runtime (libgcc, libstdc++, winpthread) into the target, so that its
# imports name Windows system DLLs only.
function(kv_static_runtime target)
  target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++)
endfunction()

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
