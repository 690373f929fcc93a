# One build variant of the library: wide (U) or narrow (M) characters, with or
# without debug checks. Defines, for deliverable NAME (e.g. OstrelLog11x64DUD):
#   NAME_flags  interface target with the variant's defines and options; every
#               test and program of the variant links it
#   NAME_core   static library of all four subsystems, for tests of internals
#   NAME        the DLL with its import library and version resource
# and appends NAME to OSTREL_VARIANTS.

file(GLOB OSTREL_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/Source/Utility/*.cpp
     ${CMAKE_SOURCE_DIR}/Source/Socket/*.cpp
     ${CMAKE_SOURCE_DIR}/Source/HSMS/*.cpp
     ${CMAKE_SOURCE_DIR}/Source/Logger/*.cpp)
set(OSTREL_PUBLIC_HEADERS ${CMAKE_SOURCE_DIR}/Source/Logger/OstrelLog.h)
set(OSTREL_SYSTEM_LIBS ws2_32 mswsock advapi32 user32 gdi32 version)
set(OSTREL_VARIANTS "")

function(ostrel_add_variant charset debug)
  if(debug)
    set(name OstrelLog11${OSTREL_ARCH_TAG}D${charset}D)
  else()
    set(name OstrelLog11${OSTREL_ARCH_TAG}D${charset})
  endif()

  add_library(${name}_flags INTERFACE)
  target_include_directories(${name}_flags INTERFACE ${CMAKE_SOURCE_DIR}/Source ${OSTREL_ZLIB_INCLUDE})
  target_compile_options(${name}_flags INTERFACE -Wall -Wextra)
  if(charset STREQUAL "U")
    target_compile_definitions(${name}_flags INTERFACE UNICODE _UNICODE)
  endif()
  if(debug)
    target_compile_definitions(${name}_flags INTERFACE OSTREL_DEBUG=1 _DEBUG _GLIBCXX_ASSERTIONS)
    target_compile_options(${name}_flags INTERFACE -O0 -g)
  else()
    target_compile_definitions(${name}_flags INTERFACE NDEBUG)
    target_compile_options(${name}_flags INTERFACE -O2 -ffunction-sections -fdata-sections)
    target_link_options(${name}_flags INTERFACE -Wl,--gc-sections -s)
  endif()

  add_library(${name}_obj OBJECT ${OSTREL_SOURCES})
  target_link_libraries(${name}_obj PUBLIC ${name}_flags)
  target_compile_definitions(${name}_obj PRIVATE OSTRELLOG_EXPORTS)

  add_library(${name}_core STATIC $<TARGET_OBJECTS:${name}_obj>)
  target_link_libraries(${name}_core PUBLIC ${name}_flags ${OSTREL_ZLIB} ${OSTREL_SYSTEM_LIBS})
  # Programs that link the archive see the public header without dllimport.
  target_compile_definitions(${name}_core INTERFACE OSTRELLOG_STATIC)

  # windres loses the quotes of string macros given with -D, so each variant
  # gets a generated script that defines them and includes the template.
  set(OSTREL_RC_FILE_NAME ${name}.dll)
  set(OSTREL_RC_INTERNAL_NAME ${name})
  set(rc ${CMAKE_BINARY_DIR}/rc/${name}.rc)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)

  add_library(${name} SHARED $<TARGET_OBJECTS:${name}_obj> ${rc})
  target_link_libraries(${name} PRIVATE ${name}_flags ${OSTREL_ZLIB} ${OSTREL_SYSTEM_LIBS})
  set_target_properties(${name} PROPERTIES PREFIX "" IMPORT_PREFIX "")
  # Hosts include the public header by its own name, as from dist/include.
  target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/Source/Logger)
  install(TARGETS ${name} RUNTIME DESTINATION . ARCHIVE DESTINATION .)

  set_property(GLOBAL APPEND PROPERTY OSTREL_VARIANTS ${name})
endfunction()
