#include "platform/dynamic_library.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <string>

namespace orvalis {
namespace {

std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const DynamicLibraryError& e) {
    return e.what();
  }
  return "";
}

TEST(DynamicLibrary, FunctionsComeTypedFromTheOpenedLibrary) {
  auto z = DynamicLibrary::open("libz.so.1");
  ASSERT_TRUE(z);
  EXPECT_EQ(z.name(), "libz.so.1");
  auto version = z.get<decltype(&zlibVersion)>("zlibVersion");
  EXPECT_STREQ(version(), zlibVersion());
  decltype(&crc32) checksum = nullptr;
  z.get("crc32", checksum);
  const unsigned char text[] = "abc";
  EXPECT_EQ(checksum(0, text, 3), 0x352441c2u);
}

// A library or a function that is not there is an error naming it, never a null to call.
TEST(DynamicLibrary, WhatIsMissingIsNamed) {
  struct Case {
    const char* what;
    std::function<void()> attempt;
    const char* named;
  };
  const Case cases[] = {
      {"soname", [] { DynamicLibrary::open("liborvalis-not-here.so.7"); }, "liborvalis-not-here.so.7"},
      {"path", [] { DynamicLibrary::open("/nonexistent/libz.so.1"); }, "/nonexistent/libz.so.1"},
      {"symbol", [] { DynamicLibrary::open("libz.so.1").get<void (*)()>("Pa_Initialize"); }, "Pa_Initialize"},
      {"empty handle", [] { DynamicLibrary{}.get<void (*)()>("zlibVersion"); }, "zlibVersion"},
  };
  for (const auto& c : cases) {
    const std::string error = error_of(c.attempt);
    EXPECT_NE(error.find(c.named), std::string::npos) << c.what << ": " << error;
  }
}

// Asking whether a library is there loads nothing. This program does not link PortAudio.
TEST(DynamicLibrary, IfLoadedLoadsNothing) {
  EXPECT_TRUE(DynamicLibrary::if_loaded("libz.so.1"));
  EXPECT_FALSE(DynamicLibrary::if_loaded("liborvalis-not-here.so.7"));
  ASSERT_FALSE(DynamicLibrary::if_loaded("libportaudio.so.2")) << "the test program links PortAudio";
  EXPECT_FALSE(DynamicLibrary::if_loaded("libportaudio.so.2"));
  ASSERT_TRUE(DynamicLibrary::open("libportaudio.so.2"));
  EXPECT_TRUE(DynamicLibrary::if_loaded("libportaudio.so.2"));
}

}  // namespace
}  // namespace orvalis
