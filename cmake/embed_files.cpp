// Build tool: writes the C++ source that stores files inside the program.
//
//   varnak_embed OUT NAMESPACE NAME PATH [NAME PATH ...]
//
// Each file becomes one string literal (printable ASCII kept, every other
// byte a three-digit octal escape, so no escape can swallow the next
// character), and the generated NAMESPACE::File(name, &found) looks it up by
// NAME. Each library that embeds files has a set (and a namespace) of its
// own. Output is written to a temporary file and renamed, so a failed
// run never leaves a half-written source behind.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

bool ReadAll(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Appends bytes as adjacent string literals of bounded line length.
void AppendLiteral(const std::string& bytes, std::string* out) {
  constexpr size_t kLine = 120;
  size_t col = 0;
  out->append("\"");
  for (unsigned char c : bytes) {
    if (col >= kLine) {
      out->append("\"\n\"");
      col = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out->push_back(static_cast<char>(c));
      col += 1;
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      out->append(esc);
      col += 4;
    }
  }
  out->append("\"");
}

bool ValidName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name)
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

// A C++ namespace name: identifiers joined by "::".
bool ValidNamespace(const std::string& ns) {
  bool atStart = true;
  for (size_t i = 0; i < ns.size(); ++i) {
    const char c = ns[i];
    if (c == ':') {
      if (atStart || i + 1 >= ns.size() || ns[i + 1] != ':') return false;
      ++i;
      atStart = true;
      continue;
    }
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(c >= '0' && c <= '9' && !atStart)) return false;
    atStart = false;
  }
  return !atStart;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || (argc - 3) % 2 != 0) {
    std::cerr << "usage: varnak_embed OUT NAMESPACE NAME PATH [NAME PATH ...]\n";
    return 2;
  }
  const std::string outPath = argv[1];
  const std::string ns = argv[2];
  if (!ValidNamespace(ns)) {
    std::cerr << "varnak_embed: bad namespace '" << ns << "'\n";
    return 2;
  }
  std::string src =
      "// Generated at build time by varnak_embed; do not edit.\n"
      "#include <cstddef>\n#include <string_view>\n\n"
      "namespace " + ns + " {\nnamespace {\n\n";
  std::string table;
  for (int i = 3, n = 0; i + 1 < argc; i += 2, ++n) {
    const std::string name = argv[i];
    const std::string path = argv[i + 1];
    if (!ValidName(name)) {
      std::cerr << "varnak_embed: bad name '" << name << "'\n";
      return 1;
    }
    std::string bytes;
    if (!ReadAll(path, &bytes)) {
      std::cerr << "varnak_embed: cannot read " << path << "\n";
      return 1;
    }
    src += "// " + name + "\nconst char kFile" + std::to_string(n) + "[] =\n";
    AppendLiteral(bytes, &src);
    src += ";\n\n";
    table += "    {\"" + name + "\", {kFile" + std::to_string(n) + ", " + std::to_string(bytes.size()) + "}},\n";
  }
  src +=
      "struct Entry {\n  std::string_view name;\n  std::string_view data;\n};\n\n"
      "const Entry kEntries[] = {\n" +
      table +
      "};\n\n}  // namespace\n\n"
      "// The embedded file stored under name, or an empty view with found=false.\n"
      "std::string_view File(std::string_view name, bool* found) {\n"
      "  for (const Entry& e : kEntries) {\n"
      "    if (e.name == name) {\n"
      "      if (found) *found = true;\n"
      "      return e.data;\n"
      "    }\n"
      "  }\n"
      "  if (found) *found = false;\n"
      "  return {};\n"
      "}\n\n}  // namespace " + ns + "\n";

  const std::string tmp = outPath + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << src;
    out.flush();
    if (!out) {
      std::cerr << "varnak_embed: cannot write " << tmp << "\n";
      return 1;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, outPath, ec);
  if (ec) {
    std::cerr << "varnak_embed: cannot rename " << tmp << ": " << ec.message() << "\n";
    return 1;
  }
  return 0;
}
