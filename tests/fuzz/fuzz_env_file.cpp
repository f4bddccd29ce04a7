// The .env reader: any text gives names that are non-empty single-line words without '=';
// entries written in the documented double-quoted form come back exactly.
#include "app/env_file.h"
#include "fuzz_support.h"

using namespace orvalis;

namespace {

// Escapes backslash, double quote, newline and tab, so the three characters a, newline, b become
// a\nb between quotes and the entry stays on one line. Other bytes pass unchanged, CR and NUL
// included, which is why the caller replaces those two first.
std::string env_quoted(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// The first letter comes from the index, so the at most 16 entries of one input never share a
// name: index 0 gives A, index 15 gives P. An empty raw still yields that one letter. The minus
// one keeps the terminating NUL of each table out of reach.
std::string name_from(const std::string& raw, size_t index) {
  static const char first[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
  static const char next[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz0123456789";
  std::string name(1, first[index % (sizeof first - 1)]);
  for (unsigned char c : raw) name += next[c % (sizeof next - 1)];
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  if (in.byte() & 1) {
    const std::string text = in.rest();
    for (const auto& [name, value] : parse_env_text(text)) {
      FUZZ_CHECK(!name.empty());
      FUZZ_CHECK(name.find('=') == std::string::npos);
      FUZZ_CHECK(name.find('\n') == std::string::npos);
    }
    return 0;
  }
  EnvEntries written;
  std::string text;
  while (!in.empty() && written.size() < 16) {
    std::string name = name_from(in.piece(12), written.size());
    std::string value = in.piece(64);
    for (char& c : value)
      if (c == '\r' || c == '\0') c = ' ';  // line ends are CR-insensitive; NUL is not text
    const bool exported = in.byte() & 1;
    text += (exported ? "export " : "") + name + "=" + env_quoted(value) + (in.byte() & 1 ? "\r\n" : "\n");
    if (in.byte() & 1) text += "# comment\n\n";
    written.emplace_back(std::move(name), std::move(value));
  }
  // Order counts as well as content; export prefixes, CRLF ends, comments and blank lines must
  // leave no trace in the entries.
  FUZZ_CHECK(parse_env_text(text) == written);
  return 0;
}
