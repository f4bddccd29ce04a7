# What keeps the build short: Asio and Beast compiled once (net/boost_sources.cpp) instead of in
# every file that includes them, the headers nearly every file includes precompiled once per
# target kind, and split debug info (line tables only in sanitizer trees) so that objects and links stay small.
# Included before any target is defined.
#
# Measured on 2026-12-21, cold sanitizer trees (ccache off, 4 jobs, on a 15-core machine that
# other builds shared): 1068 s wall and 3936 s of compiles (load 9 to 33) before the WebSocket
# client, the push stand-in and the two stand-ins' double build were split up; 770 s wall and
# 2813 s of compiles after (347 steps, load 4 to 15).
# Later that day, the TLS units at -O0 under ASan and UBSan (ninja's log, seconds per object):
# - before the TLS session's split (363 steps, 472 s wall, 1798 s of compiles, load 10 to 30): the
#   event-socket TLS session 74 s, the client's TLS connect 49 s and reading and writing 47 s, the
#   push stand-in's TLS upgrade 41 s, the plain session 40 s; alone (one at a time, load 6 to 11)
#   the session 60 s, the push upgrade 43 to 52 s, the client's connect 37 s, its I/O 34 to 43 s.
# - after (367 steps, 569 s wall, 2155 s of compiles, load 4 to 31): the client's TLS connect
#   44.5 s (every check), the plain session 42.5 s, the push upgrade 37 s, the TLS session's three
#   units 35, 30 (accept) and 30 s, the client's TLS writing 33 s and reading 25 s; nothing else
#   over 32 s. Alone (load 2 to 13): the client's connect 43 to 49 s, the push upgrade 40 to 41.5 s,
#   the TLS session 36 to 38, 30 to 33 (accept) and 27 s, the plain session 36.5 to 38 s.
# The accept member alone, four compiles at once: 58 s with every check, 41 s without UBSan's
# null and alignment checks, 38 s without UBSan; the client's connect, two at once: 50 s with
# every check, 34 s without those two. The machine's speed varied by half between runs.

add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)

# UBSan's null and alignment checks, on every pointer and reference inside Beast's templates, are
# most of what a WebSocket upgrade's accept over TLS costs to compile at -O0; that one member stayed
# near a minute, in a unit holding nothing else, after the rest was split off. Only the two accept
# units (the event socket's and the push stand-in's) go without those two checks: ASan and the rest
# of UBSan stay on, and the same members, our logic in them, are built with every check for the
# plain streams (net/ws_session_plain.cpp, tests/peers/douyin_push_plain_upgrade.cpp).
if(ORVALIS_SANITIZE)
  set_source_files_properties(${CMAKE_SOURCE_DIR}/net/ws_session_tls_accept.cpp
    ${CMAKE_SOURCE_DIR}/tests/peers/douyin_push_tls_upgrade.cpp
    PROPERTIES COMPILE_OPTIONS -fno-sanitize=null,alignment)
endif()

if(CMAKE_BUILD_TYPE STREQUAL "Debug" AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  # The name index split DWARF adds by default was over 40 % of every test program; nothing here
  # reads it (it only speeds up a debugger's start).
  add_compile_options(-gsplit-dwarf -gno-pubnames)
  # Sanitizer trees keep line tables only: their reports need file and line, not variables, and
  # full debug info tripled the memory each compile took. Pass ORVALIS_FULL_DEBUG_INFO=ON to debug.
  option(ORVALIS_FULL_DEBUG_INFO "Full debug info in sanitizer trees" OFF)
  if((ORVALIS_SANITIZE OR ORVALIS_TSAN) AND NOT ORVALIS_FULL_DEBUG_INFO)
    set(CMAKE_C_FLAGS_DEBUG "-g1")
    set(CMAKE_CXX_FLAGS_DEBUG "-g1")
  endif()
endif()

# ccache can reuse objects built with a precompiled header only with these settings; the
# header's own build is cached too.
if(CCACHE_PROGRAM)
  set(ORVALIS_CCACHE_LAUNCHER /usr/bin/env
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${ORVALIS_CCACHE_LAUNCHER})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${ORVALIS_CCACHE_LAUNCHER})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
  endif()
endif()

set(ORVALIS_COMMON_HEADERS
  <algorithm> <atomic> <chrono> <filesystem> <functional> <map> <memory> <mutex> <optional>
  <stdexcept> <string> <string_view> <thread> <vector>
  <fmt/format.h> <nlohmann/json.hpp> <spdlog/spdlog.h>)

# The system's libraries: one precompiled header each.
function(orvalis_precompile_common target)
  target_precompile_headers(${target} PRIVATE ${ORVALIS_COMMON_HEADERS})
endfunction()

# Test programs share the header of their support library (same flags, so it can be reused).
function(orvalis_precompile_tests support_target)
  target_precompile_headers(${support_target} PRIVATE ${ORVALIS_COMMON_HEADERS}
    <gtest/gtest.h> <gmock/gmock.h>)
endfunction()
function(orvalis_reuse_test_header target support_target)
  target_precompile_headers(${target} REUSE_FROM ${support_target})
endfunction()
