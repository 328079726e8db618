# One static library per folder-layer of src/. A layer's headers can be included only by the
# layer itself and by the targets that link it: each layer has an include root of its own under
# the build tree, holding a link to its folder, so an include of a layer that is not linked fails
# with "No such file or directory".
#
#   vx_layer(<name> [FOLDER <folder>] [EXCLUDE <subfolder>...]
#            [PUBLIC <target>...] [PRIVATE <target>...])
#
# builds vx_<name> from every .cpp under src/<folder> (default: <name>), leaving out the
# EXCLUDE'd subfolders, which are layers of their own. PUBLIC: what the layer's headers include
# (its users see it too); PRIVATE: what only its .cpp files include.

set(VX_LAYER_ROOT ${CMAKE_BINARY_DIR}/layers)

function(vx_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "FOLDER" "EXCLUDE;PUBLIC;PRIVATE")
  if(NOT ARG_FOLDER)
    set(ARG_FOLDER ${name})
  endif()
  set(src ${CMAKE_SOURCE_DIR}/src/${ARG_FOLDER})
  set(root ${VX_LAYER_ROOT}/${name})
  set(link ${root}/${ARG_FOLDER})

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${src}/*.cpp)
  file(REMOVE_RECURSE ${root})
  get_filename_component(parent ${link} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(ARG_EXCLUDE)
    # A folder of links, one per entry, without the excluded subfolders.
    file(MAKE_DIRECTORY ${link})
    file(GLOB entries CONFIGURE_DEPENDS LIST_DIRECTORIES true RELATIVE ${src} ${src}/*)
    foreach(entry ${entries})
      if(entry IN_LIST ARG_EXCLUDE)
        list(FILTER sources EXCLUDE REGEX "^${src}/${entry}/")
      else()
        file(CREATE_LINK ${src}/${entry} ${link}/${entry} SYMBOLIC)
      endif()
    endforeach()
  else()
    file(CREATE_LINK ${src} ${link} SYMBOLIC)
  endif()

  if(sources)
    add_library(vx_${name} STATIC ${sources})
    set(scope PUBLIC)
  else()
    add_library(vx_${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(vx_${name} ${scope} ${root})
  set_property(GLOBAL APPEND PROPERTY VX_LAYERS vx_${name})
  if(ARG_PUBLIC)
    target_link_libraries(vx_${name} ${scope} ${ARG_PUBLIC})
  endif()
  if(ARG_PRIVATE)
    if(scope STREQUAL "INTERFACE")
      message(FATAL_ERROR "layer ${name} has no sources, so nothing of it is private")
    endif()
    target_link_libraries(vx_${name} PRIVATE ${ARG_PRIVATE})
  endif()
endfunction()
