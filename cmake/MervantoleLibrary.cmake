# mv_library(name SOURCES ... LIBS ...): the static library of one source folder.
#
# Every folder under src/ builds one library. Its headers are included from src/ with the folder
# name ("core/models.h"), and it links only the folders below it. A source file that is listed but
# missing stops the configure: a library silently left out would only show up as a link error far
# away, or worse, as a test that quietly never runs.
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
endfunction()
