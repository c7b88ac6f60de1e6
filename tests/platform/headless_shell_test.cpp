// The headless shell hands a request's line to the registry as sent when parsing hid a
// repeated member name, so argument readers can refuse it, and keeps the common line
// free of that cost; and it writes every answer once, whole, from whichever thread.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fault_point.hpp"
#include "platform/headless_shell.hpp"
#include "platform/line_input.hpp"
#include "test_support.hpp"

using namespace tarvend::platform;

TEST(HeadlessShell, KeepsTheLineForTheReadersOnlyWhenAMemberNameWasGivenTwice) {
  const std::string plain = R"({"id":1,"cmd":"db_save_record","args":{"record":{"a":1}}})";
  const std::string repeated = R"({"id":2,"cmd":"db_save_record","args":{"record":{"a":1,"a":2}}})";
  std::istringstream in(plain + "\n" + repeated + "\n");
  std::ostringstream out;
  HeadlessShell shell(in, out, "local.morvik.desktop");
  std::vector<RequestText> seen;
  ShellCallbacks callbacks;
  callbacks.on_invoke = [&](const std::string&, const nlohmann::json& args, const RequestText& text,
                            const std::string&, Responder respond) {
    seen.push_back(text);
    respond(true, args);
    return true;
  };
  ASSERT_EQ(tarvend::test::run_within(shell, std::move(callbacks)), 0);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].text, nullptr);
  ASSERT_NE(seen[1].text, nullptr);
  EXPECT_EQ(*seen[1].text, repeated);
  EXPECT_EQ(seen[1].args_path, std::vector<std::string>{"args"});
  EXPECT_EQ(out.str(), "{\"id\":1,\"ok\":{\"record\":{\"a\":1}}}\n{\"id\":2,\"ok\":{\"record\":{\"a\":2}}}\n");
}

namespace {

// Each output line's id, in order; a line that is not one JSON object counts as "torn".
std::vector<std::string> ids_of_lines(const std::string& text) {
  std::vector<std::string> ids;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto value = nlohmann::json::parse(line, nullptr, false);
    ids.push_back(value.is_object() && value.contains("id") ? value["id"].dump() : "torn: " + line);
  }
  return ids;
}

}  // namespace

// Answers come from task threads while the main thread goes on reading requests. With
// the input tied to the output (as std::cin is to std::cout), every read used to
// flush the output outside the writer's lock and could send a line twice.
TEST(HeadlessShell, AnswersFromTaskThreadsAreEachWrittenOnceWhileTheInputIsRead) {
  constexpr int kRequests = 4000;
  std::string requests;
  for (int id = 0; id < kRequests; ++id) {
    requests += R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + (id % 2 == 0 ? "task" : "quick") +
                R"(","args":{"padding":")" + std::string(static_cast<std::size_t>(id % 97), 'x') + "\"}}\n";
  }
  const auto scratch = std::filesystem::temp_directory_path() / ("tarvend-lines-" + std::to_string(::getpid()));
  struct Case {
    const char* name;
    bool to_descriptor;
  };
  for (const Case c : {Case{"a stream tied to the input", false}, Case{"a file descriptor", true}}) {
    SCOPED_TRACE(c.name);
    std::istringstream in(requests);
    std::ofstream file;
    int fd = -1;
    std::unique_ptr<HeadlessShell> shell;
    if (c.to_descriptor) {
      fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      shell = std::make_unique<HeadlessShell>(in, fd, "local.morvik.desktop");
    } else {
      file.open(scratch, std::ios::trunc);
      in.tie(&file);
      shell = std::make_unique<HeadlessShell>(in, file, "local.morvik.desktop");
    }
    // Four task threads answer the task requests as the main thread hands them over.
    std::mutex queue_mutex;
    std::condition_variable queued;
    std::deque<std::pair<Responder, nlohmann::json>> queue;
    bool input_ended = false;
    std::vector<std::thread> tasks;
    for (int i = 0; i < 4; ++i) {
      tasks.emplace_back([&] {
        std::unique_lock lock(queue_mutex);
        while (true) {
          queued.wait(lock, [&] { return !queue.empty() || input_ended; });
          if (queue.empty()) return;
          auto [respond, args] = std::move(queue.front());
          queue.pop_front();
          lock.unlock();
          respond(true, args);
          lock.lock();
        }
      });
    }
    ShellCallbacks callbacks;
    callbacks.on_invoke = [&](const std::string& command, const nlohmann::json& args, const RequestText&,
                              const std::string&, Responder respond) {
      if (command == "quick") {
        respond(true, args);
      } else {
        std::lock_guard lock(queue_mutex);
        queue.emplace_back(std::move(respond), args);
        queued.notify_one();
      }
      return true;
    };
    callbacks.on_run_event = [&](const RunEvent& event) {
      if (event.kind != RunEventKind::ExitRequested) return;
      std::lock_guard lock(queue_mutex);
      input_ended = true;
      queued.notify_all();
    };
    EXPECT_EQ(tarvend::test::run_within(*shell, std::move(callbacks)), 0);
    for (auto& task : tasks) task.join();
    shell.reset();
    if (fd >= 0) ::close(fd);
    file.close();

    const std::string text = tarvend::test::file_contents(scratch);
    std::map<std::string, int> seen;
    for (const auto& id : ids_of_lines(text)) ++seen[id];
    std::vector<std::string> faults;
    for (int id = 0; id < kRequests; ++id) {
      const int times = seen[std::to_string(id)];
      if (times != 1) faults.push_back(std::to_string(id) + " answered " + std::to_string(times) + " times");
    }
    for (const auto& [id, times] : seen) {
      if (id.starts_with("torn")) faults.push_back(id);
    }
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();
  }
  std::filesystem::remove(scratch);
}

// Lines come out of the input reader whole and unchanged whatever the blocks the
// descriptor gives them in: a line far longer than a block, lines that end on a
// block's edge, a last line without its newline.
TEST(LineInput, LinesAreReadWholeAcrossBlocks) {
  std::string long_line;
  for (int i = 0; long_line.size() < 5000; ++i) long_line += "Gr\xC3\xB6\xC3\x9F" "e " + std::to_string(i) + " ";
  const std::vector<std::string> lines = {"first", "", long_line, "abcdef", "x", "last without newline"};
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  text.pop_back();
  for (const std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
    SCOPED_TRACE(block);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([&] {
      // In small writes, so that reads end at other places than the lines do.
      for (std::size_t at = 0; at < text.size(); at += 333) {
        const std::string_view piece = std::string_view(text).substr(at, 333);
        if (::write(fds[1], piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) {
          ADD_FAILURE() << "write to the pipe failed";
          break;
        }
      }
      ::close(fds[1]);
    });
    {
      LineInputBuffer buffer(fds[0], block);
      std::istream in(&buffer);
      std::vector<std::string> read;
      std::string line;
      while (std::getline(in, line)) read.push_back(line);
      EXPECT_EQ(read, lines);
    }
    writer.join();
    ::close(fds[0]);
  }
}

// A descriptor handed over non-blocking (a pipe with O_NONBLOCK whose writer has not
// written yet) has nothing to read for a while: the reader waits for its lines, also
// between them, and only the writer's end ends the input.
TEST(LineInput, ANonBlockingDescriptorIsWaitedOnUntilItsEnd) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  std::thread writer([&] {
    for (const std::string_view line : {"first\n", "second\n"}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (::write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        ADD_FAILURE() << "write to the pipe failed";
      }
    }
    ::close(fds[1]);
  });
  {
    LineInputBuffer buffer(fds[0], 4096);
    std::istream in(&buffer);
    std::vector<std::string> read;
    std::string line;
    while (std::getline(in, line)) read.push_back(line);
    EXPECT_EQ(read, (std::vector<std::string>{"first", "second"}));
  }
  writer.join();
  ::close(fds[0]);
}

namespace {

// An input whose stream fails to take the bytes of one line, once, as a string that
// cannot grow fails (std::getline then marks the stream bad), after `at` bytes.
class LackingInput final : public std::streambuf {
 public:
  LackingInput(std::string text, std::size_t at) : text_(std::move(text)), at_(at) {}

 protected:
  int_type underflow() override {
    if (next_ >= text_.size()) return traits_type::eof();
    if (next_ == at_ && !failed_) {
      failed_ = true;
      throw std::bad_alloc();
    }
    return traits_type::to_int_type(text_[next_]);
  }
  int_type uflow() override {
    const int_type c = underflow();
    if (!traits_type::eq_int_type(c, traits_type::eof())) ++next_;
    return c;
  }

 private:
  std::string text_;
  std::size_t at_;
  std::size_t next_ = 0;
  bool failed_ = false;
};

}  // namespace

// A request the memory cannot hold (its line, its reading, or its start before the
// command runs) is answered "out of memory", with its id where its first bytes give it,
// and the next line is read and served: the program never ends for it.
TEST(HeadlessShell, ARequestTheMemoryCannotHoldIsAnsweredAndTheNextServed) {
  const std::string first = R"({"id":1,"cmd":"quick","args":{}})";
  const std::string long_one = R"({"id":2,"cmd":"quick","args":{"pad":")" + std::string(10000, 'x') + "\"}}";
  const std::string id_late = R"({"cmd":"quick","args":{"pad":")" + std::string(10000, 'x') + R"("},"id":3})";
  const std::string lacking = R"({"id":4,"cmd":"lacking","args":{}})";
  const std::string last = R"({"id":5,"cmd":"quick","args":{}})";
  const std::string text = first + "\n" + long_one + "\n" + id_late + "\n" + lacking + "\n" + last + "\n";
  struct Case {
    const char* name;
    const char* fault;  // the fault point's arming, where the line is not cut short
    std::size_t cut_at;
    std::string expected;
  };
  const std::string served_first = "{\"id\":1,\"ok\":\"quick\"}\n";
  const std::string served_rest = "{\"id\":4,\"err\":\"out of memory\"}\n{\"id\":5,\"ok\":\"quick\"}\n";
  const Case cases[] = {
      {"a line whose reading runs out of memory", nullptr, first.size() + 1 + 5000,
       served_first + "{\"id\":2,\"err\":\"out of memory\"}\n{\"id\":3,\"ok\":\"quick\"}\n" + served_rest},
      {"a line whose id comes after its first bytes", nullptr, first.size() + long_one.size() + 2 + 6000,
       served_first + "{\"id\":2,\"ok\":\"quick\"}\n{\"id\":null,\"err\":\"out of memory\"}\n" + served_rest},
      {"a line held by no memory", "@2", 0,
       served_first + "{\"id\":2,\"err\":\"out of memory\"}\n{\"id\":3,\"ok\":\"quick\"}\n" + served_rest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LackingInput buffer(text, c.cut_at == 0 ? text.size() + 1 : c.cut_at);
    std::istream in(&buffer);
    std::ostringstream out;
    HeadlessShell shell(in, out, "local.morvik.desktop");
    ShellCallbacks callbacks;
    callbacks.on_invoke = [&](const std::string& command, const nlohmann::json&, const RequestText&,
                              const std::string&, Responder respond) {
      if (command == "lacking") throw std::bad_alloc();
      respond(true, command);
      return true;
    };
    if (c.fault != nullptr) {
      ASSERT_FALSE(tarvend::fault::arm_from_text(std::string(kFaultRequestUnheld) + c.fault + "=fail"));
    }
    ASSERT_EQ(tarvend::test::run_within(shell, std::move(callbacks)), 0);
    tarvend::fault::disarm_all();
    EXPECT_EQ(out.str(), c.expected);
  }
}
