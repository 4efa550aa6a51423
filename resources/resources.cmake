# The pictures of both programs as Qt resources, made by tools/make_pictures.py.
# Each library carries its resources in an object library that Qt links into
# every program using it, so they register at start-up without Q_INIT_RESOURCE.
# A static library needs one source of its own; the resources' objects are not it.
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/resources_anchor.cpp
     CONTENT "// The pictures live in the resource objects Qt links in beside this library.\n")

# postbox: ":/bitmaps/<n>.bmp", ":/icons/<n>.ico", ":/icons/wendmoor-postbox-<size>.png".
set(POSTBOX_PICTURES
  bitmaps/100.bmp
  bitmaps/111.bmp
  bitmaps/112.bmp
  bitmaps/113.bmp
  bitmaps/117.bmp
  bitmaps/118.bmp
  bitmaps/119.bmp
  icons/102.ico
  icons/107.ico
  icons/110.ico
)
foreach(size 16 32 48 64 128 256)
  list(APPEND POSTBOX_PICTURES icons/wendmoor-postbox-${size}.png)
endforeach()
qt_add_library(postbox_resources STATIC ${CMAKE_CURRENT_BINARY_DIR}/resources_anchor.cpp)
qt_add_resources(postbox_resources "postbox_pictures" PREFIX "/" FILES ${POSTBOX_PICTURES})
target_link_libraries(postbox_resources PUBLIC Qt6::Core)

# setup: ":/setup/105.bmp" (the wizard's picture), ":/setup/111.bmp" (the folder picture).
qt_add_library(setup_resources STATIC ${CMAKE_CURRENT_BINARY_DIR}/resources_anchor.cpp)
qt_add_resources(setup_resources "setup_pictures" PREFIX "/" FILES setup/105.bmp setup/111.bmp)
target_link_libraries(setup_resources PUBLIC Qt6::Core)
