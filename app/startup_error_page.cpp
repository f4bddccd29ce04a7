/*
 * Assembles one self-contained HTML document as a string, with inline CSS and no other resources
 * to load. The detail list is built first and spliced in as ready markup, so escaping has to
 * happen per item, before the tags are wrapped around it.
 */
#include "app/startup_error_page.h"

#include "core/strings.h"

namespace orvalis {

std::string build_startup_error_html(const std::string& title, const std::string& message,
                                     const std::vector<std::string>& details) {
  std::string items;
  for (const auto& d : details) {
    if (d.empty()) continue;
    items += "        <li>" + html_escape(d) + "</li>\n";
  }
  // Details that are all empty leave items empty, and the whole ul goes too, so its top margin
  // leaves no gap. For example, {"", "a"} gives a list with one li.
  std::string list = items.empty() ? "" : "      <ul class=\"details\">\n" + items + "      </ul>\n";
  // Each raw string ends at the first parenthesis followed by a double quote, so that pair cannot
  // appear in the template text.
  return R"(<!DOCTYPE html>
<html lang="zh-CN">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1.0">
  <title>)" + html_escape(title) + R"(</title>
  <style>
    body { margin: 0; font-family: 'Segoe UI', 'PingFang SC', 'Microsoft YaHei', sans-serif; background: #f7f2ef; color: #231815; }
    .wrap { min-height: 100vh; display: flex; align-items: center; justify-content: center; padding: 32px; box-sizing: border-box; }
    .card { width: min(720px, 100%); background: #ffffff; border: 1px solid #eadbd2; border-radius: 20px; padding: 32px; box-shadow: 0 18px 40px rgba(35, 24, 21, .08); box-sizing: border-box; }
    .badge { display: inline-flex; align-items: center; gap: 10px; padding: 6px 12px; border-radius: 999px; background: #fff1ee; color: #b42318; font-size: 13px; font-weight: 600; }
    h1 { margin: 18px 0 12px; font-size: 28px; line-height: 1.25; }
    p { margin: 0; color: #5f2b2b; font-size: 15px; line-height: 1.7; }
    ul.details { margin: 16px 0 0; padding-left: 20px; color: #5f2b2b; line-height: 1.6; }
  </style>
</head>
<body>
  <div class="wrap">
    <div class="card">
      <div class="badge">本地安全连接初始化失败</div>
      <h1>)" + html_escape(title) + R"(</h1>
      <p>)" + html_escape(message) + "</p>\n" + list + R"(    </div>
  </div>
</body>
</html>
)";
}

}  // namespace orvalis
