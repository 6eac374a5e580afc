# The one-way rule of the layers, checked over the source tree:
#
#   platform (with resources) -> foundation -> server/storage -> server/engine
#     -> comms -> client -> dataset -> utility
#
# A file of a layer (and its tests under tests/<layer>) may include headers
# of its own layer and of the layers below it, never of a layer above; a
# library or test program may link libraries of its own layer and below. A
# file of tests/faults counts as the engine's, one of tests/fuzz as the top
# layer's (each fuzz body drives the layer it tests), one of
# tests/resources (the compiled string tables read through foundation's
# reader) as foundation's. bench/ may use every layer.
#
# Run: cmake -DROOT=<source root> -P cmake/CheckLayers.cmake
# Prints every upward arrow as "file:line: ..." and fails when there is one.

if(NOT ROOT)
  message(FATAL_ERROR "CheckLayers: pass -DROOT=<source root>")
endif()

set(qb_layers platform foundation server/storage server/engine comms client dataset utility)

# The rank of a path relative to the root, or -1 for a path of no layer.
function(qb_rank_of_path path out)
  set(rank -1)
  string(REGEX REPLACE "^tests/" "" rel "${path}")
  if(rel MATCHES "^faults/")
    set(rel "server/engine/")
  elseif(rel MATCHES "^fuzz/")
    set(rel "utility/")  # fuzz bodies reach into whichever layer they test
  endif()
  if(path MATCHES "^tests/resources/")
    set(rel "foundation/")  # the compiled tables, read through foundation's reader
  elseif(rel MATCHES "^resources/")
    set(rel "platform/")
  endif()
  set(i 0)
  foreach(layer IN LISTS qb_layers)
    if(rel MATCHES "^${layer}/")
      set(rank ${i})
    endif()
    math(EXPR i "${i} + 1")
  endforeach()
  set(${out} ${rank} PARENT_SCOPE)
endfunction()

# The rank of a library target name, or -1 for a library of no layer.
function(qb_rank_of_library name out)
  set(map qb_platform:0 qb_resources:0 qb_foundation:1 qb_storage:2 qb_engine:3 qb_comms:4
          qb_client:5 qb_dataset:6 qb_utility:7)
  set(rank -1)
  foreach(entry IN LISTS map)
    string(REPLACE ":" ";" pair "${entry}")
    list(GET pair 0 prefix)
    list(GET pair 1 value)
    if(name STREQUAL prefix OR name MATCHES "^${prefix}_")
      set(rank ${value})
    endif()
  endforeach()
  set(${out} ${rank} PARENT_SCOPE)
endfunction()

set(failures 0)
set(globs)
foreach(layer IN LISTS qb_layers ITEMS resources tests)
  list(APPEND globs "${ROOT}/${layer}/*.h" "${ROOT}/${layer}/*.cpp" "${ROOT}/${layer}/*.txt")
endforeach()
file(GLOB_RECURSE files RELATIVE "${ROOT}" ${globs})

foreach(file IN LISTS files)
  qb_rank_of_path("${file}" own)
  if(own LESS 0)
    continue()
  endif()
  file(STRINGS "${ROOT}/${file}" lines)
  set(number 0)
  get_filename_component(name "${file}" NAME)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(name STREQUAL "CMakeLists.txt")
      # Every library named in a link or dependency list.
      if(line MATCHES "^[ \t]*#")
        continue()
      endif()
      string(REGEX MATCHALL "qb_[a-z_]+" names "${line}")
      foreach(lib IN LISTS names)
        if(lib STREQUAL "qb_library" OR lib STREQUAL "qb_tests" OR lib MATCHES "^qb_(user|string|resources_source)")
          continue()
        endif()
        qb_rank_of_library("${lib}" target)
        if(target GREATER own)
          message("${file}:${number}: links ${lib}, a layer above this one")
          math(EXPR failures "${failures} + 1")
        endif()
      endforeach()
    elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\"")
      set(included "${CMAKE_MATCH_1}")
      qb_rank_of_path("${included}" target)
      if(target GREATER own)
        message("${file}:${number}: includes \"${included}\", a layer above this one")
        math(EXPR failures "${failures} + 1")
      endif()
    endif()
  endforeach()
endforeach()

if(failures GREATER 0)
  message(FATAL_ERROR "CheckLayers: ${failures} upward arrow(s)")
endif()
message("CheckLayers: every include and link points down the chain")
