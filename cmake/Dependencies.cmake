# Every library the system links, found once; targets collected in ORVALIS_DEPENDENCIES.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 CONFIG REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(Protobuf REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
# PortAudio's back-ends, for their message handlers (the tests also call them directly).
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
pkg_check_modules(JACK REQUIRED IMPORTED_TARGET jack)
# The audio layer opens PortAudio on first use (and finds ALSA and JACK through it): their
# headers only, no link.
add_library(orvalis_audio_headers INTERFACE)
target_include_directories(orvalis_audio_headers INTERFACE ${PORTAUDIO_INCLUDE_DIRS} ${ALSA_INCLUDE_DIRS}
  ${JACK_INCLUDE_DIRS})
target_link_libraries(orvalis_audio_headers INTERFACE ${CMAKE_DL_LIBS})
# The HTTP client opens libcurl on first use (no request is due before the window): its headers
# only, no link.
add_library(orvalis_curl_headers INTERFACE)
target_include_directories(orvalis_curl_headers INTERFACE
  $<TARGET_PROPERTY:CURL::libcurl,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(orvalis_curl_headers INTERFACE ${CMAKE_DL_LIBS})
pkg_check_modules(OPENCC REQUIRED IMPORTED_TARGET opencc)
# The transcript layer opens OpenCC on first use: its headers only, no link.
add_library(orvalis_opencc_headers INTERFACE)
target_include_directories(orvalis_opencc_headers INTERFACE ${OPENCC_INCLUDE_DIRS})
target_link_libraries(orvalis_opencc_headers INTERFACE ${CMAKE_DL_LIBS})
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

set(ORVALIS_DEPENDENCIES
  Boost::headers OpenSSL::SSL OpenSSL::Crypto orvalis_curl_headers ZLIB::ZLIB SQLite::SQLite3
  protobuf::libprotobuf-lite nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog
  PkgConfig::WEBKIT PkgConfig::GTK PkgConfig::GLIB PkgConfig::ALSA PkgConfig::JACK
  orvalis_opencc_headers PkgConfig::HTTPLIB
  Threads::Threads)
