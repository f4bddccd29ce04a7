#include "net/curl_library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/log.h"
#include "net/http_client.h"
#include "platform/dynamic_library.h"

namespace orvalis::net {
namespace {

// Puts the default library back whatever a test chose.
struct LibraryChoice {
  explicit LibraryChoice(std::string library) { set_curl_library(std::move(library)); }
  ~LibraryChoice() { set_curl_library(CURL_LIBRARY); }
};

// A libcurl that cannot be opened, or a library that is not libcurl, fails the request as a
// network error with the reason in one log line, and nothing of the request reaches the log; a
// later request tries again.
TEST(CurlLibrary, AMissingOrForeignLibraryFailsTheRequestAsANetworkError) {
  struct Case {
    const char* library;
    const char* reason;
  };
  const Case cases[] = {
      {"libcurl-not-here.so.4", "libcurl-not-here.so.4"},
      {"/nonexistent/libcurl.so.4", "/nonexistent/libcurl.so.4"},
      {"libz.so.1", "curl_global_init"},
  };
  for (const auto& c : cases) {
    LibraryChoice choice(c.library);
    for (bool keep_alive : {false, true}) {
      HttpClient client(keep_alive);
      HttpRequest req;
      req.url = "http://127.0.0.1:9/login?token=s3cret-in-query";
      req.set_header("Authorization", "Bearer s3cret-in-header");
      log::Capture cap;
      std::optional<HttpError> error;
      try {
        client.send(req);
      } catch (const HttpError& e) {
        error = e;
      }
      ASSERT_TRUE(error) << c.library;
      EXPECT_EQ(error->kind(), HttpErrorKind::Connection) << c.library;
      EXPECT_EQ(std::string(error->what()).rfind("libcurl unavailable: ", 0), 0u) << error->what();
      EXPECT_NE(std::string(error->what()).find(c.reason), std::string::npos) << error->what();
      EXPECT_EQ(cap.count(std::string("[WARNING] [网络] 无法加载 libcurl (") + c.library + "): "), 1u) << cap.text();
      EXPECT_EQ(cap.lines().size(), 1u) << cap.text();
      EXPECT_EQ(cap.text().find("s3cret"), std::string::npos) << cap.text();
    }
  }
}

TEST(CurlLibrary, DownloadsFailTheSameWayAndLeaveNoFile) {
  LibraryChoice choice("libcurl-not-here.so.4");
  const auto file = std::filesystem::temp_directory_path() / ("orvalis-curl-missing-" + std::to_string(::getpid()));
  HttpClient client;
  HttpRequest req;
  req.url = "http://127.0.0.1:9/file";
  try {
    client.download(req, file);
    ADD_FAILURE() << "the download did not fail";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpErrorKind::Connection);
  }
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Clients are made while the window is built: none of them may map libcurl.
TEST(CurlLibrary, MakingAndResettingClientsLeavesLibcurlUnloaded) {
  if (DynamicLibrary::if_loaded(CURL_LIBRARY)) GTEST_SKIP() << "an earlier test of this process made a request";
  {
    HttpClient plain;
    HttpClient pooled(true);
    pooled.reset();
  }
  EXPECT_FALSE(DynamicLibrary::if_loaded(CURL_LIBRARY));
}

// The installed library answers through every entry of the table.
TEST(CurlLibrary, TheInstalledLibraryFillsTheTable) {
  const CurlApi& api = curl_api();
  const void* entries[] = {
      reinterpret_cast<const void*>(api.global_init),     reinterpret_cast<const void*>(api.easy_init),
      reinterpret_cast<const void*>(api.easy_setopt),     reinterpret_cast<const void*>(api.easy_getinfo),
      reinterpret_cast<const void*>(api.easy_cleanup),    reinterpret_cast<const void*>(api.easy_strerror),
      reinterpret_cast<const void*>(api.multi_init),      reinterpret_cast<const void*>(api.multi_cleanup),
      reinterpret_cast<const void*>(api.multi_add_handle), reinterpret_cast<const void*>(api.multi_remove_handle),
      reinterpret_cast<const void*>(api.multi_perform),   reinterpret_cast<const void*>(api.multi_info_read),
      reinterpret_cast<const void*>(api.multi_poll),      reinterpret_cast<const void*>(api.multi_strerror),
      reinterpret_cast<const void*>(api.slist_append),    reinterpret_cast<const void*>(api.slist_free_all),
  };
  for (const void* entry : entries) EXPECT_NE(entry, nullptr);
  EXPECT_STREQ(api.easy_strerror(CURLE_OK), "No error");
  EXPECT_EQ(&curl_api(), &api);
  EXPECT_TRUE(DynamicLibrary::if_loaded(CURL_LIBRARY));
}

}  // namespace
}  // namespace orvalis::net
