# The system's code as one library per layer and per service family (static, or shared when
# ORVALIS_LIBRARY_KIND says so).
#
# A library sees the headers of the libraries it is built on and no others: each library offers
# its headers under a root of its own in the build tree (build/<tree>/layers/<library>/<folder>/x.h,
# links to the sources), and only the libraries that link it get that root. An include of a layer
# above, or of a service family that is not declared below, does not compile (tests/layering
# checks it).
#
# Layers, lowest first: core, platform, net, host (its backends host/fake and host/webkitgtk),
# services/common, the service families services/<family>, app. GTK and WebKit reach only
# host/webkitgtk and app.
#
# A new source in an existing folder needs nothing here. A new folder services/<family>/ becomes
# the library orvalis_services_<family> by itself; when it includes other families besides
# services/common, they go on one line ORVALIS_FAMILY_USES_<family> below. services/bridge holds
# the facade, which builds every family: it may include all of them.
set(ORVALIS_FAMILY_USES_ai cloud transcript)
set(ORVALIS_FAMILY_USES_audio cloud)
set(ORVALIS_FAMILY_USES_danmaku cloud douyin wechat windows)
set(ORVALIS_FAMILY_USES_douyin windows)
set(ORVALIS_FAMILY_USES_settings cloud)
set(ORVALIS_FAMILY_USES_transcript audio)
set(ORVALIS_FAMILY_USES_wechat windows)

set(ORVALIS_LAYER_ROOT ${CMAKE_BINARY_DIR}/layers)

# Offers the headers of `folder` (relative to the source tree, not below it) to whoever links
# `target`. Links of headers that are gone are removed, so their includes fail as they should.
function(orvalis_offer_headers target folder)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.h)
  set(root ${ORVALIS_LAYER_ROOT}/${target})
  file(MAKE_DIRECTORY ${root}/${folder})
  file(GLOB offered LIST_DIRECTORIES false ${root}/${folder}/*.h)
  set(names)
  foreach(h ${headers})
    get_filename_component(name ${h} NAME)
    list(APPEND names ${name})
    if(NOT EXISTS ${root}/${folder}/${name})
      file(CREATE_LINK ${h} ${root}/${folder}/${name} SYMBOLIC)
    endif()
  endforeach()
  foreach(link ${offered})
    get_filename_component(name ${link} NAME)
    if(NOT name IN_LIST names)
      file(REMOVE ${link})
    endif()
  endforeach()
  target_include_directories(${target} PUBLIC ${root})
endfunction()

# orvalis_layer(<target> <folder> [ALSO folders...] [USES libs...] [PRIVATE_LIBS libs...]): the
# library of one folder's sources (not its sub-folders), or of a group of folders, built on USES.
function(orvalis_layer target folder)
  cmake_parse_arguments(L "" "" "ALSO;USES;PRIVATE_LIBS" ${ARGN})
  set(folders ${folder} ${L_ALSO})
  set(sources)
  set(protos)
  foreach(f ${folders})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${f}/*.cpp)
    list(APPEND sources ${found})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${f}/*.proto)
    list(APPEND protos ${found})
  endforeach()
  list(FILTER sources EXCLUDE REGEX "/app/main\\.cpp$")
  if(NOT sources)
    # A folder of headers only still needs a target for its include root.
    set(sources ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${target} ${ORVALIS_LIBRARY_KIND} ${sources})
  foreach(f ${folders})
    orvalis_offer_headers(${target} ${f})
  endforeach()
  # Folders the library offered before (it was part of a group) but offers no more.
  file(GLOB_RECURSE offered LIST_DIRECTORIES false RELATIVE ${ORVALIS_LAYER_ROOT}/${target}
    ${ORVALIS_LAYER_ROOT}/${target}/*.h)
  foreach(link ${offered})
    get_filename_component(dir ${link} DIRECTORY)
    if(NOT dir IN_LIST folders)
      file(REMOVE ${ORVALIS_LAYER_ROOT}/${target}/${link})
    endif()
  endforeach()
  target_link_libraries(${target} PUBLIC ${L_USES} PRIVATE ${L_PRIVATE_LIBS})
  list(LENGTH sources source_count)
  if(source_count GREATER 2)
    orvalis_precompile_common(${target})
  endif()

  if(protos)
    set(out ${CMAKE_BINARY_DIR}/generated/${target})
    file(MAKE_DIRECTORY ${out})
    target_sources(${target} PRIVATE ${protos})
    protobuf_generate(TARGET ${target} LANGUAGE cpp IMPORT_DIRS ${CMAKE_SOURCE_DIR} PROTOC_OUT_DIR ${out})
    target_include_directories(${target} PUBLIC ${out})
    target_link_libraries(${target} PUBLIC protobuf::libprotobuf-lite)
  endif()
  set_property(GLOBAL APPEND PROPERTY ORVALIS_LAYER_TARGETS ${target})
endfunction()

orvalis_layer(orvalis_core core
  USES fmt::fmt spdlog::spdlog nlohmann_json::nlohmann_json Threads::Threads
  PRIVATE_LIBS OpenSSL::Crypto ZLIB::ZLIB)
target_compile_definitions(orvalis_core PUBLIC
  ORVALIS_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  ORVALIS_VERSION="${PROJECT_VERSION}")
orvalis_layer(orvalis_platform platform USES orvalis_core PRIVATE_LIBS OpenSSL::Crypto ${CMAKE_DL_LIBS})
orvalis_layer(orvalis_net net
  USES orvalis_core orvalis_platform Boost::headers OpenSSL::SSL OpenSSL::Crypto
  PRIVATE_LIBS orvalis_curl_headers)
orvalis_layer(orvalis_host host USES orvalis_core orvalis_platform orvalis_net PRIVATE_LIBS OpenSSL::Crypto)
orvalis_layer(orvalis_host_fake host/fake USES orvalis_host)
orvalis_layer(orvalis_host_webkitgtk host/webkitgtk USES orvalis_host PRIVATE_LIBS PkgConfig::WEBKIT PkgConfig::GTK)
orvalis_layer(orvalis_services_common services/common USES orvalis_core orvalis_platform orvalis_net orvalis_host)

# The service families. What a family's sources use from outside the system.
set(ORVALIS_SERVICE_PRIVATE_LIBS
  orvalis_audio_headers orvalis_opencc_headers PkgConfig::GLIB
  SQLite::SQLite3 OpenSSL::Crypto ZLIB::ZLIB)
file(GLOB family_dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/services/*)
set(ORVALIS_FAMILIES)
foreach(dir ${family_dirs})
  get_filename_component(family ${dir} NAME)
  if(IS_DIRECTORY ${dir} AND NOT family STREQUAL "common")
    list(APPEND ORVALIS_FAMILIES ${family})
  endif()
endforeach()
# Each family's library, built on the families it uses (the facade's on all of them). Two
# families never include each other: a shared library cannot depend on itself through another.
foreach(family ${ORVALIS_FAMILIES})
  if(family STREQUAL "bridge")
    set(uses ${ORVALIS_FAMILIES})
    list(REMOVE_ITEM uses bridge)
  else()
    set(uses ${ORVALIS_FAMILY_USES_${family}})
  endif()
  list(TRANSFORM uses PREPEND orvalis_services_)
  orvalis_layer(orvalis_services_${family} services/${family}
    USES orvalis_services_common ${uses}
    PRIVATE_LIBS ${ORVALIS_SERVICE_PRIVATE_LIBS})
endforeach()

orvalis_layer(orvalis_app app
  USES orvalis_services_bridge orvalis_host_webkitgtk
  PRIVATE_LIBS PkgConfig::WEBKIT PkgConfig::GTK)

# Everything, for the programs beside the system (tests, benchmarks, fuzz targets).
get_property(ORVALIS_LAYER_TARGETS GLOBAL PROPERTY ORVALIS_LAYER_TARGETS)
add_library(orvalis_lib INTERFACE)
target_link_libraries(orvalis_lib INTERFACE ${ORVALIS_LAYER_TARGETS})

# Include roots of libraries that no longer exist would let stale includes compile.
file(GLOB ORVALIS_LAYER_ROOTS LIST_DIRECTORIES true ${ORVALIS_LAYER_ROOT}/*)
foreach(root ${ORVALIS_LAYER_ROOTS})
  get_filename_component(name ${root} NAME)
  if(NOT TARGET ${name} AND NOT name STREQUAL "orvalis-devserver")
    file(REMOVE_RECURSE ${root})
  endif()
endforeach()
