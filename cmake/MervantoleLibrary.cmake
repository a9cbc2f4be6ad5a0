# mv_library(name SOURCES ... LIBS ...): the static library of one source folder.
#
# Every folder under src/ builds one library. Its headers are included from src/ with the folder
# name ("core/models.h"), and it links only the folders below it. A source file that is listed but
# missing stops the configure: a library silently left out would only show up as a link error far
# away, or worse, as a test that quietly never runs.
#
# Build time: most of a translation unit's cost is parsing the same Qt, nlohmann and standard
# headers, so with MERVANTOLE_UNITY_BUILD each library's and test's sources are compiled in
# batches. File-local names are therefore unique within a target: two .cpp files of one folder
# never give the same name to different helpers (a shared helper lives in a header). A class with
# Q_OBJECT has its meta-object code included at the end of its own .cpp ("moc_x.cpp"), so that it
# is compiled there instead of in a separate file that parses the same headers again.
# Precompiled headers were measured too and left out: one per target cost more to make (about
# 15 s of CPU each, with debug information) than they saved once the sources were batched.
include_guard(GLOBAL)

option(MERVANTOLE_UNITY_BUILD "Compile each library's and test's sources in batches" ON)
set(MERVANTOLE_UNITY_BATCH 8 CACHE STRING "Sources per unity batch")

# mv_unity(target): compile the target's sources in batches when unity builds are on.
function(mv_unity target)
  if(MERVANTOLE_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${MERVANTOLE_UNITY_BATCH})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # In a batch every .cpp but the first is an included file, so GCC takes a coroutine frame
      # holding a type of the file's unnamed namespace for a header's type exposed to others.
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

function(mv_library name)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS" ${ARGN})
  foreach(source IN LISTS M_SOURCES)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${source})
      message(FATAL_ERROR "${name}: source file ${CMAKE_CURRENT_SOURCE_DIR}/${source} is missing")
    endif()
  endforeach()
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${M_LIBS})
  target_compile_definitions(${name} PUBLIC QT_NO_KEYWORDS)
  mv_unity(${name})
endfunction()
