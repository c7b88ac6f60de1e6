// save_explicit_manuscript_file_atomic at 1 KB and 1 MB against a hand-written
// durable replace (temporary sibling, write, fsync, rename, fsync of the folder).
// Each run alternates between two contents, so every save really writes.
// - in process: the command through the registry, its answer handed over as a value;
// - request line: the same served as tarvend-invoke serves it (the 1 MB content
//   parsed from the request line, the answer line written with the content in it).

#include <array>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"

namespace tarvend::bench {

namespace {

Workspace& manuscript_workspace() {
  static Workspace instance(scratch_directory("manuscript-home"));
  return instance;
}

// Markdown of exactly `size` bytes: headings, paragraphs, a few non-ASCII letters.
std::string markdown(std::size_t size, char variant) {
  std::string text;
  text.reserve(size + 128);
  int section = 0;
  while (text.size() < size) {
    text += "## Section " + std::to_string(++section) + " (" + variant + ")\n\n";
    text += "The bearing rig ran nine load steps; the Größe of the 120 Hz peak grew by 3 % — see the table.\n";
    text += "| step | peak | drift |\n|---|---|---|\n| 1 | 0.42 | 0.01 |\n\n";
  }
  text.resize(size);
  // Never cut a multi-byte letter in two.
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0x80) != 0) text.back() = '.';
  return text;
}

struct Manuscript {
  std::filesystem::path path;
  std::string name;
  std::array<std::string, 2> contents;
  std::array<std::string, 2> content_json;  // each content as a JSON text
  std::string revision;
  std::size_t on_disk = 1;  // which content the file holds now

  // The content a save must write to change the file.
  std::size_t next() const { return 1 - on_disk; }

  nlohmann::json args(std::size_t which) const {
    return {{"filePath", path.string()},
            {"expectedPathIdentity", path.string()},
            {"expectedFileName", name},
            {"expectedRevision", revision},
            {"content", contents[which]},
            {"locationMode", "external"}};
  }

  std::string line(std::size_t which) const {
    return R"({"id":1,"cmd":"save_explicit_manuscript_file_atomic","args":{"filePath":)" +
           nlohmann::json(path.string()).dump() + R"(,"expectedPathIdentity":)" + nlohmann::json(path.string()).dump() +
           R"(,"expectedFileName":)" + nlohmann::json(name).dump() + R"(,"expectedRevision":)" +
           nlohmann::json(revision).dump() + R"(,"content":)" + content_json[which] +
           R"(,"locationMode":"external"}})";
  }
};

// The file on disk with the first content, and its revision as the read command gives it.
Manuscript& manuscript(std::size_t size) {
  static std::map<std::size_t, std::unique_ptr<Manuscript>> all;
  auto& slot = all[size];
  if (slot) return *slot;
  auto& ws = manuscript_workspace();
  slot = std::make_unique<Manuscript>();
  Manuscript& m = *slot;
  const auto folder = std::filesystem::canonical(scratch_directory("manuscripts"));
  m.name = "notes-" + std::to_string(size) + ".md";
  m.path = folder / m.name;
  m.contents = {markdown(size, 'a'), markdown(size, 'b')};
  for (std::size_t i = 0; i < 2; ++i) m.content_json[i] = nlohmann::json(m.contents[i]).dump();
  {
    std::ofstream out(m.path, std::ios::binary | std::ios::trunc);
    out << m.contents[1];
  }
  const nlohmann::json read_args = {{"filePath", m.path.string()},
                                    {"expectedPathIdentity", m.path.string()},
                                    {"expectedFileName", m.name},
                                    {"locationMode", "external"}};
  ws.registry().handle(ws.app(), "read_explicit_manuscript_file", read_args, "main",
                       [&m](bool ok, const nlohmann::ordered_json& value) {
                         if (!ok || value["status"] != "success") die("read failed: " + value.dump());
                         m.revision = value["revision"].get<std::string>();
                       });
  return m;
}

void BM_SaveInProcess(benchmark::State& state, std::size_t size) {
  auto& ws = manuscript_workspace();
  auto& m = manuscript(size);
  std::array<nlohmann::json, 2> args = {m.args(0), m.args(1)};
  for (auto _ : state) {
    const std::size_t which = m.next();
    auto& current = args[which];
    current["expectedRevision"] = m.revision;
    bool saved = false;
    ws.registry().handle(ws.app(), "save_explicit_manuscript_file_atomic", current, "main",
                         [&](bool ok, const nlohmann::ordered_json& value) {
                           if (!ok || value["status"] != "success" || value["writeApplied"] != true) {
                             state.SkipWithError(value.dump().substr(0, 300).c_str());
                             return;
                           }
                           m.revision = value["revision"].get<std::string>();
                           saved = true;
                         });
    if (!saved) break;
    m.on_disk = which;
  }
}

// The revision in an answer line whose tail the stream kept.
std::string revision_in(const std::string& tail) {
  constexpr std::string_view kKey = "\"revision\":\"";
  const auto at = tail.rfind(kKey);
  if (at == std::string::npos) return {};
  const auto start = at + kKey.size();
  const auto end = tail.find('"', start);
  return end == std::string::npos ? std::string() : tail.substr(start, end - start);
}

void BM_SaveRequestLine(benchmark::State& state, std::size_t size) {
  auto& ws = manuscript_workspace();
  auto& m = manuscript(size);
  CountingStream out;
  for (auto _ : state) {
    const std::size_t which = m.next();
    out.reset();
    ws.serve_line(m.line(which), out);
    auto revision = revision_in(out.tail());
    if (revision.empty() || out.tail().find("\"writeApplied\":true") == std::string::npos) {
      state.SkipWithError(out.tail().c_str());
      break;
    }
    m.revision = std::move(revision);
    m.on_disk = which;
  }
}

// The durable replace written by hand.
void BM_SaveByHand(benchmark::State& state, std::size_t size) {
  auto& m = manuscript(size);
  const auto target = m.path.parent_path() / ("hand-" + m.name);
  std::size_t which = 0;
  for (auto _ : state) {
    replace_by_hand(target, m.contents[which], state);
    which ^= 1;
  }
}

const bool kManuscriptBenchmarksRegistered = [] {
  const std::string hand = "by hand: write, fsync, rename, folder fsync";
  for (const std::size_t size : {std::size_t{1024}, std::size_t{1'048'576}}) {
    const std::string label = size == 1024 ? "1 KB" : "1 MB";
    const std::string in_process = "save_explicit_manuscript " + label + ", in process";
    const std::string line = "save_explicit_manuscript " + label + ", request line";
    const std::string by_hand = "save_explicit_manuscript " + label + ":" + hand;
    benchmark::RegisterBenchmark((in_process + ":Tarvend").c_str(), BM_SaveInProcess, size)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((line + ":Tarvend").c_str(), BM_SaveRequestLine, size)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(by_hand.c_str(), BM_SaveByHand, size)->Unit(benchmark::kMillisecond);
    register_pair(in_process, in_process + ":Tarvend", {by_hand});
    register_pair(line, line + ":Tarvend", {by_hand});
  }
  return true;
}();

}  // namespace

}  // namespace tarvend::bench
