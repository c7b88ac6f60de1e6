#pragma once
// The program as tarvend-invoke runs it (the real start-up on the headless shell),
// driven one line at a time: the test writes a request line, reads the lines the
// program writes back, and meanwhile may reach the running program's shared objects,
// for what no command does yet (issuing a planning challenge).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <istream>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/headless_shell.hpp"
#include "shell/startup.hpp"
#include "test_support.hpp"

namespace tarvend::planning::testing {

// Standard input that blocks until the test writes a line or closes it.
class LiveInput final : public std::streambuf {
 public:
  void write_line(const std::string& line) {
    std::lock_guard lock(mutex_);
    queued_ += line + "\n";
    ready_.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }

 protected:
  int_type underflow() override {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !queued_.empty() || closed_; });
    if (queued_.empty()) return traits_type::eof();
    current_ = std::move(queued_);
    queued_.clear();
    setg(current_.data(), current_.data(), current_.data() + current_.size());
    return traits_type::to_int_type(current_.front());
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::string queued_;
  std::string current_;
  bool closed_ = false;
};

// Standard output, kept as parsed lines.
class LiveOutput final : public std::streambuf {
 public:
  // Waits for the first line from `from` on that satisfies `match`; its index, or -1
  // after `seconds`.
  template <class Match>
  int wait_for(Match match, std::size_t from = 0, int seconds = 60) {
    std::unique_lock lock(mutex_);
    int found = -1;
    ready_.wait_for(lock, std::chrono::seconds(seconds), [&] {
      for (std::size_t i = from; i < lines_.size(); ++i) {
        if (match(lines_[i])) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<nlohmann::json> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    std::lock_guard lock(mutex_);
    if (c == '\n') {
      lines_.push_back(nlohmann::json::parse(partial_));
      partial_.clear();
      ready_.notify_all();
    } else {
      partial_.push_back(traits_type::to_char_type(c));
    }
    return c;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::string partial_;
  std::vector<nlohmann::json> lines_;
};

class LiveInvoke {
 public:
  // On a data home of its own, or on `data_home` (a later start on the same files).
  explicit LiveInvoke(const std::filesystem::path& data_home = {}) : in_(&input_), out_(&output_) {
    ::setenv("XDG_DATA_HOME", (data_home.empty() ? data_.path() : data_home).c_str(), 1);
    std::promise<app::AppHandle*> started;
    auto handle = started.get_future();
    std::promise<void> ended;
    ended_ = ended.get_future();
    program_ = std::thread([this, started = std::move(started), ended = std::move(ended)]() mutable {
      {
        platform::HeadlessShell shell(in_, out_, shell::kIdentifier);
        status_ = shell::run(shell, {}, [&](app::AppHandle& app) { started.set_value(&app); });
      }
      ended.set_value();
    });
    app_ = test::ends_within(handle, "the program's start");
  }
  ~LiveInvoke() { finish(); }

  // The running program's application handle.
  app::AppHandle& app() { return *app_; }

  // Sends a request and waits for its answer line.
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args, const std::string& window = "main") {
    const int id = next_id_++;
    input_.write_line(nlohmann::json({{"id", id}, {"cmd", cmd}, {"args", args}, {"window", window}}).dump());
    return answer(id);
  }
  nlohmann::json destroy_window(const std::string& label) {
    const int id = next_id_++;
    input_.write_line(nlohmann::json({{"id", id}, {"destroyWindow", label}}).dump());
    return answer(id);
  }

  LiveOutput& output() { return output_; }

  // Ends the input; returns the exit status.
  int finish() {
    if (program_.joinable()) {
      input_.close();
      test::ends_within(ended_, "the program's end once its input ended");
      program_.join();
    }
    return status_;
  }

 private:
  nlohmann::json answer(int id) {
    const int at = output_.wait_for([id](const nlohmann::json& line) { return line.value("id", nlohmann::json()) == id; });
    EXPECT_GE(at, 0) << "no answer to request " << id;
    return at < 0 ? nlohmann::json() : output_.lines()[static_cast<std::size_t>(at)];
  }

  test::TempDir data_;
  LiveInput input_;
  LiveOutput output_;
  std::istream in_;
  std::ostream out_;
  std::thread program_;
  std::future<void> ended_;
  app::AppHandle* app_ = nullptr;
  int status_ = -1;
  int next_id_ = 1;
};

}  // namespace tarvend::planning::testing
