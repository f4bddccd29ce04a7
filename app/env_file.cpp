/*
 * Parses env text in one forward pass: a single index moves through the buffer, and each turn of
 * the main loop consumes one entry or one skipped line. Repeated names stay separate entries, so
 * which one wins is up to the consumer. An unreadable file gives the same empty list as an empty
 * one.
 */
#include "app/env_file.h"

#include <fstream>
#include <sstream>

#include "core/strings.h"

namespace orvalis {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

EnvEntries parse_env_text(std::string_view text) {
  // A UTF-8 byte order mark would otherwise become part of the first name.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  EnvEntries out;
  size_t i = 0;
  const size_t n = text.size();
  auto skip_to_eol = [&] {
    while (i < n && text[i] != '\n') ++i;
    if (i < n) ++i;
  };
  while (i < n) {
    while (i < n && (is_blank(text[i]) || text[i] == '\r' || text[i] == '\n')) ++i;
    if (i >= n) break;
    if (text[i] == '#') {
      skip_to_eol();
      continue;
    }
    size_t line_start = i;
    while (i < n && text[i] != '=' && text[i] != '\n') ++i;
    if (i >= n || text[i] == '\n') {  // no '=' on this line
      skip_to_eol();
      continue;
    }
    std::string name = trim(text.substr(line_start, i - line_start));
    // The blank after the word is required: `export A` becomes `A`, while `exported` stays whole.
    // The size test keeps name[6] in range.
    if (name.rfind("export", 0) == 0 && name.size() > 6 && is_blank(name[6])) name = trim(name.substr(7));
    ++i;  // '='
    while (i < n && is_blank(text[i])) ++i;
    std::string value;
    if (i < n && (text[i] == '"' || text[i] == '\'')) {
      char q = text[i++];
      bool closed = false;
      while (i < n) {
        char c = text[i++];
        if (c == q) {
          closed = true;
          break;
        }
        if (q == '"' && c == '\\' && i < n) {
          char e = text[i++];
          switch (e) {
            case 'n': value += '\n'; break;
            case 't': value += '\t'; break;
            case 'r': value += '\r'; break;
            case '"': value += '"'; break;
            case '\\': value += '\\'; break;
            // An unknown escape keeps its backslash, so `\d` stays two characters.
            default: value += '\\'; value += e; break;
          }
          continue;
        }
        value += c;
      }
      // The search for the quote has run to the end of the text, so the index is set back to just
      // after this line: `A="x` followed by `B=1` yields `"x` for A, and B is still read.
      if (!closed) {
        // An unterminated quote: take the rest of the line as written.
        size_t eol = text.find('\n', line_start);
        size_t eq = text.find('=', line_start);
        auto raw = text.substr(eq + 1, (eol == std::string_view::npos ? n : eol) - eq - 1);
        value = trim(raw);
        i = eol == std::string_view::npos ? n : eol + 1;
      } else {
        skip_to_eol();
      }
    } else {
      size_t start = i;
      while (i < n && text[i] != '\n') ++i;
      std::string_view raw = text.substr(start, i - start);
      for (size_t k = 0; k < raw.size(); ++k) {
        // `a#b` keeps its '#', `a #b` is cut to `a`, and a value starting with '#' becomes empty.
        if (raw[k] == '#' && (k == 0 || is_blank(raw[k - 1]))) {
          raw = raw.substr(0, k);
          break;
        }
      }
      value = trim(raw);
      if (i < n) ++i;
    }
    if (name.empty()) continue;
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

EnvEntries read_env_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return parse_env_text(ss.str());
}

}  // namespace orvalis
