# The app: UI and the app side of the presence channel, over the controller. The static mv_ui
# holds everything but the exported entry, so that the UI tests link it directly; the shared
# `app` adds the entry and is what the host loads as data/app.so.

add_library(mv_ui STATIC
  theme.cpp
  bridge/bridge_app.cpp
  bridge/tray_host.cpp
  ${CMAKE_SOURCE_DIR}/assets/fonts/mervantole_fonts.qrc)
target_include_directories(mv_ui PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(mv_ui PUBLIC mv_controller Qt6::Widgets)
target_compile_definitions(mv_ui PUBLIC QT_NO_KEYWORDS)

add_library(app SHARED main.cpp)
target_link_libraries(app PRIVATE mv_ui)
# Only the entry point is exported; everything else stays inside the library.
set_target_properties(app PROPERTIES
  PREFIX ""
  OUTPUT_NAME "app"
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/data
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/data)
if(UNIX)
  # Keep the static libraries' symbols out of the dynamic table too.
  target_link_options(app PRIVATE "LINKER:--exclude-libs,ALL")
endif()
