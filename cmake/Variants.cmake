# One build variant of the library: wide (U) or narrow (M) characters, with or
# without debug checks. Defines, for deliverable NAME (e.g. OstrelLog11x64DUD):
#   NAME_flags    interface target with the variant's defines and options; every
#                 test and program of the variant links it
#   NAME_Utility, NAME_Socket, NAME_HSMS, NAME_Logger
#                 one static library per source folder, each linking only the
#                 one below it (Logger -> HSMS -> Socket -> Utility) and seeing
#                 only its own headers and those below; tests of internals
#                 link the library they test
#   NAME_<library>_compile
#                 interface target with what the library's sources compile
#                 with: its include view and the variant's flags
#   NAME          the DLL with its import library and version resource, made of
#                 the objects of all four libraries and its own allocator
# and appends NAME to OSTREL_VARIANTS.

# The libraries from the bottom up: each may include the headers of those
# before it in this list and of no other.
set(OSTREL_LIBRARIES Utility Socket HSMS Logger)
set(OSTREL_PUBLIC_HEADERS ${CMAKE_SOURCE_DIR}/Source/Logger/OstrelLog.h)
set(OSTREL_VARIANTS "")

# What each library needs from the system, linked by the lowest library that
# calls it. The Logger also compresses screen captures with zlib.
set(OSTREL_Utility_SYSTEM_LIBS "")
set(OSTREL_Socket_SYSTEM_LIBS ws2_32 mswsock)
set(OSTREL_HSMS_SYSTEM_LIBS "")
set(OSTREL_Logger_SYSTEM_LIBS ${OSTREL_ZLIB} advapi32 user32 gdi32 version)

# Sources include one another as "Utility/qUtility.h", "Socket/qSocket.h" and
# so on. Each library compiles against an include view of its own instead of
# Source/: a directory in the build tree holding links to its own folder and to
# the folders below it only, so that an include that points up does not build.
set(OSTREL_INCLUDE_VIEWS_DIR ${CMAKE_BINARY_DIR}/include-views)
set(below "")
foreach(library ${OSTREL_LIBRARIES})
  list(APPEND below ${library})
  set(view ${OSTREL_INCLUDE_VIEWS_DIR}/${library})
  file(MAKE_DIRECTORY ${view})
  # A link left from an earlier layout must not widen the view.
  file(GLOB entries LIST_DIRECTORIES true ${view}/*)
  foreach(entry ${entries})
    get_filename_component(entry_name ${entry} NAME)
    if(NOT entry_name IN_LIST below)
      file(REMOVE ${entry})
    endif()
  endforeach()
  foreach(visible ${below})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/Source/${visible} ${view}/${visible} SYMBOLIC)
  endforeach()
  set(OSTREL_${library}_INCLUDE_VIEW ${view})
  # Each folder's sources, found again whenever the build runs.
  file(GLOB OSTREL_${library}_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Source/${library}/*.cpp)
endforeach()
# The DLL's own allocator: built into the DLL only, so that programs linking
# the static libraries keep theirs.
set(OSTREL_DLL_ONLY_SOURCES ${CMAKE_SOURCE_DIR}/Source/Logger/LibraryHeap.cpp)
list(REMOVE_ITEM OSTREL_Logger_SOURCES ${OSTREL_DLL_ONLY_SOURCES})

function(ostrel_add_variant charset debug)
  if(debug)
    set(name OstrelLog11${OSTREL_ARCH_TAG}D${charset}D)
  else()
    set(name OstrelLog11${OSTREL_ARCH_TAG}D${charset})
  endif()

  add_library(${name}_flags INTERFACE)
  target_include_directories(${name}_flags INTERFACE ${OSTREL_ZLIB_INCLUDE})
  target_compile_options(${name}_flags INTERFACE -Wall -Wextra)
  if(charset STREQUAL "U")
    target_compile_definitions(${name}_flags INTERFACE UNICODE _UNICODE)
  endif()
  if(debug)
    target_compile_definitions(${name}_flags INTERFACE OSTREL_DEBUG=1 _DEBUG _GLIBCXX_ASSERTIONS)
    # Test code keeps line tables only (-g1): full debug information makes
    # its many template-heavy objects a third larger and slower to compile
    # and link, while the library itself, which is what a debug variant is
    # debugged for, keeps all of it.
    target_compile_options(${name}_flags INTERFACE -O0
      $<IF:$<BOOL:$<TARGET_PROPERTY:OSTREL_TEST_CODE>>,-g1,-g>)
  else()
    target_compile_definitions(${name}_flags INTERFACE NDEBUG)
    # Test code (programs and libraries marked OSTREL_TEST_CODE) compiles at
    # -O1: it is most of what a variant compiles, and -O1 takes about a third
    # less time to compile it while the tests still call the library built as
    # it ships (-O2).
    target_compile_options(${name}_flags INTERFACE
      $<IF:$<BOOL:$<TARGET_PROPERTY:OSTREL_TEST_CODE>>,-O1,-O2>
      -ffunction-sections -fdata-sections)
    target_link_options(${name}_flags INTERFACE -Wl,--gc-sections -s)
  endif()

  # Per library: what its sources compile with (NAME_<library>_compile: its
  # include view and the variant's flags), its sources compiled once
  # (NAME_<library>_obj) for the DLL, and the same objects as a static library
  # (NAME_<library>) for tests and for the library above it.
  set(lower "")
  set(all_objects "")
  list(GET OSTREL_LIBRARIES 0 first_library)
  foreach(library ${OSTREL_LIBRARIES})
    add_library(${name}_${library}_compile INTERFACE)
    target_include_directories(${name}_${library}_compile INTERFACE ${OSTREL_${library}_INCLUDE_VIEW})
    target_link_libraries(${name}_${library}_compile INTERFACE ${name}_flags)

    set(obj ${name}_${library}_obj)
    add_library(${obj} OBJECT ${OSTREL_${library}_SOURCES})
    target_link_libraries(${obj} PRIVATE ${name}_${library}_compile)
    # The system headers are parsed once per variant: the first library
    # makes the precompiled header, the others use it (their flags differ
    # only in their include views and in definitions that no system header
    # reads). A header that cannot be used is a warning, not a silently
    # slower build.
    if(library STREQUAL first_library)
      target_precompile_headers(${obj} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/LibraryPrecompiled.h)
    else()
      target_precompile_headers(${obj} REUSE_FROM ${name}_${first_library}_obj)
    endif()
    target_compile_options(${obj} PRIVATE -Winvalid-pch)
    list(APPEND all_objects $<TARGET_OBJECTS:${obj}>)

    add_library(${name}_${library} STATIC $<TARGET_OBJECTS:${obj}>)
    target_link_libraries(${name}_${library} PUBLIC ${name}_${library}_compile ${lower}
                          ${OSTREL_${library}_SYSTEM_LIBS})
    set(lower ${name}_${library})
  endforeach()
  # The public header exports from the DLL; programs that link the static
  # Logger library see it without dllimport.
  target_compile_definitions(${name}_Logger_obj PRIVATE OSTRELLOG_EXPORTS)
  target_compile_definitions(${name}_Logger INTERFACE OSTRELLOG_STATIC)

  # windres loses the quotes of string macros given with -D, so each variant
  # gets a generated script that defines them and includes the template.
  set(OSTREL_RC_FILE_NAME ${name}.dll)
  set(OSTREL_RC_INTERNAL_NAME ${name})
  set(rc ${CMAKE_BINARY_DIR}/rc/${name}.rc)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)

  set(system_libs "")
  foreach(library ${OSTREL_LIBRARIES})
    list(APPEND system_libs ${OSTREL_${library}_SYSTEM_LIBS})
  endforeach()
  add_library(${name} SHARED ${all_objects} ${OSTREL_DLL_ONLY_SOURCES} ${rc})
  target_link_libraries(${name} PRIVATE ${name}_Logger_compile ${system_libs})
  set_target_properties(${name} PROPERTIES PREFIX "" IMPORT_PREFIX "")
  # Hosts include the public header by its own name, as from dist/include.
  target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/Source/Logger)
  install(TARGETS ${name} RUNTIME DESTINATION . ARCHIVE DESTINATION .)

  set_property(GLOBAL APPEND PROPERTY OSTREL_VARIANTS ${name})
endfunction()
