// The source folders are layers: a folder includes only itself and the folders below
// it, its library links only libraries below it, and no unit (a .cpp with its .hpp)
// includes, directly or round a circle, a unit that includes it back. The order of
// the layers is the order in which src/CMakeLists.txt adds the folders.
#include <gtest/gtest.h>

#include <algorithm>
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
