// The source folders are layers: a folder includes only itself and the folders below
// it, its library links only libraries below it, and no unit (a .cpp with its .hpp)
// includes, directly or round a circle, a unit that includes it back. The order of
// the layers is the order in which src/CMakeLists.txt adds the folders. A folder's
// code lives in the namespace named for it, so that a qualified name says where to
// look.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> split_layers(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The quoted name of an `#include "NAME"` line, or "" for any other line.
std::string quoted_include(std::string_view line) {
  auto rest = [&](std::string_view word) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with(word)) return false;
    line.remove_prefix(word.size());
    return true;
  };
  if (!rest("#") || !rest("include") || !rest("\"")) return "";
  const auto end = line.find('"');
  return end == std::string_view::npos ? "" : std::string(line.substr(0, end));
}

// Every word `tarvend_NAME` inside the parentheses of a target_link_libraries call.
std::vector<std::string> linked_libraries(const std::string& lists) {
  std::vector<std::string> out;
  for (auto at = lists.find("target_link_libraries"); at != std::string::npos;
       at = lists.find("target_link_libraries", at + 1)) {
    const auto open = lists.find('(', at);
    const auto close = lists.find(')', open);
    if (open == std::string::npos || close == std::string::npos) break;
    std::istringstream words(lists.substr(open + 1, close - open - 1));
    for (std::string word; words >> word;) {
      if (word.starts_with("tarvend_")) out.push_back(word.substr(8));
    }
  }
  return out;
}

std::string first_component(const std::string& relative) { return relative.substr(0, relative.find('/')); }

// A unit is a source file's path under the root without its extension, so a .cpp and
// its .hpp are one unit.
std::string unit_of(const std::string& relative) { return relative.substr(0, relative.rfind('.')); }

bool identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The text with its comments and the insides of its string and character literals
// turned to spaces, so that only what the compiler reads as code is left to scan.
std::string code_only(const std::string& text) {
  std::string out = text;
  const auto blank = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && i < out.size(); ++i) {
      if (out[i] != '\n') out[i] = ' ';
    }
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const char before = i > 0 ? text[i - 1] : ' ';
    if (text.compare(i, 2, "//") == 0) {
      const auto end = std::min(text.find('\n', i), text.size());
      blank(i, end);
      i = end;
    } else if (text.compare(i, 2, "/*") == 0) {
      const auto close = text.find("*/", i + 2);
      const auto end = close == std::string::npos ? text.size() : close + 2;
      blank(i, end);
      i = end;
    } else if (c == 'R' && i + 1 < text.size() && text[i + 1] == '"') {
      // A raw string: R"DELIM( ... )DELIM", possibly behind an encoding prefix.
      std::size_t start = i;
      while (start > 0 && identifier_char(text[start - 1])) --start;
      const std::string prefix = text.substr(start, i - start);
      if (!prefix.empty() && prefix != "u8" && prefix != "u" && prefix != "U" && prefix != "L") {
        ++i;
        continue;
      }
      const auto open = text.find('(', i + 2);
      if (open == std::string::npos) break;
      const std::string close = ")" + text.substr(i + 2, open - i - 2) + "\"";
      const auto found = text.find(close, open);
      const auto end = found == std::string::npos ? text.size() : found + close.size();
      blank(i + 2, end - 1);
      i = end;
    } else if (c == '"' || (c == '\'' && !identifier_char(before))) {
      // A quote after a digit or letter is a digit separator, not a character literal.
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != c) end += text[end] == '\\' ? 2 : 1;
      blank(i + 1, end);
      i = end + 1;
    } else {
      ++i;
    }
  }
  return out;
}

// A namespace a file opens: its full name and the code between its braces.
struct OpenedNamespace {
  std::string name;
  std::string body;
};

// Every named namespace the code opens, nested ones by their full names; aliases,
// using-directives and anonymous namespaces open none.
std::vector<OpenedNamespace> opened_namespaces(const std::string& code) {
  struct Open {
    std::string name;  // "" for any other brace
    std::size_t start;
  };
  std::vector<Open> stack;
  std::vector<OpenedNamespace> out;
  std::string pending;  // the name of a namespace whose brace comes next
  bool named_next = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '{') {
      stack.push_back({named_next ? pending : "", i + 1});
      named_next = false;
    } else if (c == '}') {
      if (stack.empty()) continue;
      const Open open = stack.back();
      stack.pop_back();
      if (open.name.empty()) continue;
      std::string full;
      for (const auto& outer : stack) {
        if (!outer.name.empty()) full += outer.name + "::";
      }
      out.push_back({full + open.name, code.substr(open.start, i - open.start)});
    } else if (code.compare(i, 9, "namespace") == 0 && (i == 0 || !identifier_char(code[i - 1])) &&
               (i + 9 >= code.size() || !identifier_char(code[i + 9]))) {
      std::size_t at = i + 9;
      while (at < code.size() && std::isspace(static_cast<unsigned char>(code[at]))) ++at;
      std::size_t end = at;
      while (end < code.size() && (identifier_char(code[end]) || code[end] == ':')) ++end;
      std::size_t next = end;
      while (next < code.size() && std::isspace(static_cast<unsigned char>(code[next]))) ++next;
      named_next = end > at && next < code.size() && code[next] == '{';
      pending = code.substr(at, end - at);
      i = next - 1;
    }
  }
  return out;
}

// Whether a namespace's body only declares classes and enumerations without
// defining them (`class A;`, `enum class B : int;`).
bool only_forward_declarations(const std::string& body) {
  if (body.find('{') != std::string::npos) return false;
  std::istringstream pieces(body);
  for (std::string piece; std::getline(pieces, piece, ';');) {
    std::istringstream words(piece);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.empty()) continue;
    if (w[0] == "enum" && w.size() >= 3 && (w[1] == "class" || w[1] == "struct")) continue;
    if (w.size() == 2 && (w[0] == "class" || w[0] == "struct" || w[0] == "union")) continue;
    return false;
  }
  return true;
}

// The folder whose small per-topic namespaces (tarvend::json, tarvend::time and the
// like) serve every other folder.
constexpr std::string_view kSharedFolder = "common";

// Every way the tree under `root` breaks the layers `order` (bottom first), one line
// each; none when it keeps them.
std::vector<std::string> layering_faults(const fs::path& root, const std::vector<std::string>& order) {
  std::vector<std::string> faults;
  std::map<std::string, std::size_t> rank;
  for (std::size_t i = 0; i < order.size(); ++i) rank[order[i]] = i;

  std::map<std::string, std::vector<std::string>> includes;  // source file -> project files it includes
  std::set<std::string> sources;
  for (const auto& entry : fs::directory_iterator(root)) {
    if (!entry.is_directory()) continue;
    const std::string folder = entry.path().filename().string();
    if (!rank.contains(folder)) faults.push_back("folder " + folder + " has no place in the layer order");
  }
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto extension = entry.path().extension();
    if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".hpp")) continue;
    sources.insert(fs::relative(entry.path(), root).generic_string());
  }
  for (const auto& source : sources) {
    std::istringstream lines(read_text(root / source));
    for (std::string line; std::getline(lines, line);) {
      const std::string included = quoted_include(line);
      if (sources.contains(included)) includes[source].push_back(included);
    }
  }

  // Namespaces: a folder's files open `tarvend::FOLDER` or namespaces below it; a
  // header may open another namespace only to forward-declare its types.
  for (const auto& source : sources) {
    const std::string folder = first_component(source);
    if (folder == source || folder == kSharedFolder) continue;
    const std::string own = "tarvend::" + folder;
    for (const auto& opened : opened_namespaces(code_only(read_text(root / source)))) {
      if (opened.name == own || opened.name.starts_with(own + "::")) continue;
      if (source.ends_with(".hpp") && only_forward_declarations(opened.body)) continue;
      faults.push_back(source + " opens namespace " + opened.name + " outside " + own);
    }
  }

  // Folders: every include points to the same folder or one below.
  for (const auto& [source, targets] : includes) {
    const std::string from = first_component(source);
    for (const auto& target : targets) {
      const std::string to = first_component(target);
      if (rank.contains(from) && rank.contains(to) && rank[to] > rank[from]) {
        faults.push_back(source + " includes " + target + " of the higher folder " + to);
      }
    }
  }

  // Libraries: a folder's CMakeLists links no library of a higher folder.
  for (const auto& folder : order) {
    const fs::path lists = root / folder / "CMakeLists.txt";
    if (!fs::exists(lists)) continue;
    for (const auto& linked : linked_libraries(read_text(lists))) {
      if (rank.contains(linked) && rank[linked] > rank[folder]) {
        faults.push_back(folder + "/CMakeLists.txt links tarvend_" + linked + " of a higher folder");
      }
    }
  }

  // Units: the include graph between units has no circle.
  std::map<std::string, std::set<std::string>> graph;
  for (const auto& [source, targets] : includes) {
    for (const auto& target : targets) {
      if (unit_of(target) != unit_of(source)) graph[unit_of(source)].insert(unit_of(target));
    }
  }
  enum class Mark { Unseen, Open, Done };
  std::map<std::string, Mark> marks;
  std::vector<std::string> path;
  std::function<void(const std::string&)> visit = [&](const std::string& unit) {
    marks[unit] = Mark::Open;
    path.push_back(unit);
    for (const auto& next : graph[unit]) {
      if (marks[next] == Mark::Open) {
        std::string circle;
        for (auto at = std::find(path.begin(), path.end(), next); at != path.end(); ++at) circle += *at + " -> ";
        faults.push_back("units include each other: " + circle + next);
      } else if (marks[next] == Mark::Unseen) {
        visit(next);
      }
    }
    path.pop_back();
    marks[unit] = Mark::Done;
  };
  for (const auto& source : sources) {
    if (marks[unit_of(source)] == Mark::Unseen) visit(unit_of(source));
  }
  return faults;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

TEST(SourceLayers, TheSourceTreeKeepsItsLayers) {
  const auto order = split_layers(TARVEND_SOURCE_LAYERS);
  ASSERT_GT(order.size(), 3u);
  const auto faults = layering_faults(TARVEND_SOURCE_DIR, order);
  EXPECT_TRUE(faults.empty()) << joined(faults);
}

// Small trees with one fault each, so that the check above is known to see them.
struct FaultCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // path, text
  std::string fault;                                       // a fault line, or "" for none
};

TEST(SourceLayers, SeesEachKindOfFault) {
  const std::vector<std::string> order = {"low", "high"};
  const std::vector<FaultCase> cases = {
      {"downward includes only",
       {{"low/a.hpp", ""}, {"high/b.hpp", "#include \"low/a.hpp\"\n"}, {"high/b.cpp", "#include \"high/b.hpp\"\n"}},
       ""},
      {"include of a higher folder",
       {{"low/a.cpp", "#include \"high/b.hpp\"\n"}, {"high/b.hpp", ""}},
       "low/a.cpp includes high/b.hpp of the higher folder high"},
      {"header and source of two units",
       {{"low/a.hpp", "#include \"low/b.hpp\"\n"}, {"low/b.hpp", ""}, {"low/b.cpp", "  #  include \"low/a.hpp\"\n"}},
       "units include each other: low/a -> low/b -> low/a"},
      {"three units round a circle",
       {{"low/a.cpp", "#include \"low/b.hpp\"\n"},
        {"low/b.hpp", ""},
        {"low/b.cpp", "#include \"low/c.hpp\"\n"},
        {"low/c.hpp", ""},
        {"low/c.cpp", "#include \"low/a.hpp\"\n"},
        {"low/a.hpp", ""}},
       "units include each other: low/a -> low/b -> low/c -> low/a"},
      {"library link to a higher folder",
       {{"low/CMakeLists.txt", "target_link_libraries(tarvend_low PUBLIC\n  tarvend_app tarvend_high)\n"}},
       "low/CMakeLists.txt links tarvend_high of a higher folder"},
      {"folder outside the order", {{"loose/a.hpp", ""}}, "folder loose has no place in the layer order"},
      {"namespace of another folder",
       {{"low/a.hpp",
         "namespace tarvend::high {\nclass B;\nenum class C : int;\n}\n"
         "// namespace tarvend::high {\n"
         "namespace tarvend::low {\nnamespace fs = std::filesystem;\nusing namespace std;\n"
         "namespace {\nconst char* text = \"namespace tarvend::high { '\";\nconst char* raw = R\"(}\")\";\n}\n"
         "const int n = 1'000;\n}\n"
         "namespace tarvend::high {\nstruct D {\n  int x;\n};\n}\n"}},
       "low/a.hpp opens namespace tarvend::high outside tarvend::low"},
  };
  for (const auto& c : cases) {
    tarvend::test::TempDir dir;
    for (const auto& folder : order) fs::create_directories(dir.path() / folder);
    for (const auto& [path, text] : c.files) {
      fs::create_directories((dir.path() / path).parent_path());
      std::ofstream(dir.path() / path) << text;
    }
    const auto faults = layering_faults(dir.path(), order);
    if (c.fault.empty()) {
      EXPECT_TRUE(faults.empty()) << c.name << "\n" << joined(faults);
    } else {
      EXPECT_EQ(faults, std::vector<std::string>{c.fault}) << c.name;
    }
  }
}

}  // namespace
