/*
 * Runs the program as a child process and talks to it in lines of JSON over its standard input and
 * output. Sending only writes a line and returns an id; no thread reads in the background. Output
 * is pulled in when a caller waits: read_one takes a line from the buffer, fill tops the buffer up
 * from the pipe, and take files the line as a channel message, an event or an answer. So waiting
 * for one thing also stores everything that comes before it. The full output and error text are in
 * the result only after finish or kill.
 */
#include "invoke_driver.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "reachable_program.hpp"

namespace tarvend::test {
namespace {

// A guard against a hung program, not a measure of speed (kAnswerWait).
constexpr int kLineWaitMs = static_cast<int>(std::chrono::milliseconds(kAnswerWait).count());

// The pointers lead into `texts`, which must outlive the result and stay unchanged. The null at
// the end is what marks the end of argv and envp.
std::vector<char*> driver_pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// The program the driver starts. Behind a wrapper, where the tests run as root, the
// wrapper may run it as another user (setpriv), who may not reach the build: the copy
// every user runs.
std::string program_behind(const std::vector<std::string>& wrapper, const std::filesystem::path& chosen) {
  const std::filesystem::path program = chosen.empty() ? std::filesystem::path(TARVEND_INVOKE_PATH) : chosen;
  if (wrapper.empty() || ::geteuid() != 0) return program.string();
  const auto copy = program_every_user_runs(program);
  if (!copy) {
    ADD_FAILURE() << "tarvend-invoke cannot be placed where every user runs it: " << copy.error();
    return program.string();
  }
  return copy->string();
}

}  // namespace

InvokeDriver::InvokeDriver(const std::filesystem::path& data_home, const EnvChanges& env,
                           const std::vector<std::string>& wrapper, const std::filesystem::path& program) {
  EnvChanges changes = {{"XDG_DATA_HOME", data_home.string()}, {"TARVEND_FAULT_POINTS", std::nullopt}};
  changes.insert(changes.end(), env.begin(), env.end());
  std::vector<std::string> env_texts = child_environment(changes);
  std::vector<std::string> args = wrapper;
  args.push_back(program_behind(wrapper, program));
  const auto envp = driver_pointers(env_texts);
  const auto argp = driver_pointers(args);
  const auto err_path = scratch_.path() / "stderr";

  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec keeps these ends out of other children. A second program holding a copy of
  // in_pipe[1] would keep this one from ever seeing the end of its input. The dup2 actions below
  // make descriptors without the flag, so the child keeps its own input and output.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  // Errors go to a file, not a third pipe, so nobody has to drain them while the program runs, and
  // err_so_far can read them at any time.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  // The first argument is looked up in PATH, so a wrapper may be given by its bare name. The error
  // comes back as the return value, not in errno.
  const int rc = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // With this process's copies of the child's ends closed above, a read here meets the end of the
  // output once the program, and whatever inherited its output, is gone.
  to_child_ = in_pipe[1];
  from_child_ = out_pipe[0];
  // Writes never block the test: while the program's input is full, its output is read.
  ::fcntl(to_child_, F_SETFL, ::fcntl(to_child_, F_GETFL) | O_NONBLOCK);
  // A program that has gone must not end the test with SIGPIPE on the next write.
  ::signal(SIGPIPE, SIG_IGN);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << args.front() << ": " << std::strerror(rc);
    result_.err = "spawn failed";
    close_input();
    close_output();
    return;
  }
  pid_ = pid;
  ran_ = true;
}

InvokeDriver::~InvokeDriver() {
  // Does nothing for a program already finished or killed, since reap has then set pid_ to -1.
  if (pid_ > 0) (void)finish();
  close_input();
  close_output();
}

void InvokeDriver::close_output() {
  // The -1 set below marks the end as closed: loops that test it stop, and a second call cannot
  // close a descriptor number that has been reused.
  if (from_child_ >= 0) ::close(from_child_);
  from_child_ = -1;
}

void InvokeDriver::close_input() {
  if (to_child_ >= 0) ::close(to_child_);
  to_child_ = -1;
}

void InvokeDriver::write_all(std::string_view text) {
  std::size_t sent = 0;
  while (to_child_ >= 0 && sent < text.size()) {
    pollfd fds[2] = {{to_child_, POLLOUT, 0}, {from_child_, POLLIN, 0}};
    const nfds_t count = from_child_ >= 0 ? 2 : 1;
    // The limit holds for each wait, not for the whole text; any progress starts it anew.
    const int polled = ::poll(fds, count, kLineWaitMs);
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) {
      ADD_FAILURE() << "tarvend-invoke took no input for " << kLineWaitMs << " ms";
      return;
    }
    // A program stuck writing to a full output pipe would stop reading its input, and both sides
    // would wait for each other. fill(0) only stores the bytes; the lines are filed later by
    // read_one.
    if (count == 2 && fds[1].revents != 0) (void)fill(0);
    if (fds[0].revents & POLLOUT) {
      const ssize_t n = ::write(to_child_, text.data() + sent, text.size() - sent);
      if (n > 0) {
        // A pipe may take part of the text: if 65536 of 100000 bytes go in, the next round offers
        // the remaining 34464.
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // Not reported here: whoever waits for the answer finds that none comes.
        return;  // the program has gone
      }
    } else if (fds[0].revents & (POLLERR | POLLHUP)) {
      return;
    }
  }
}

// Makes one successful read and returns true; false means time-out, failure or the end of the
// output. A timeout of 0 just looks, and finding nothing is then no test failure.
bool InvokeDriver::fill(int timeout_ms) {
  while (from_child_ >= 0) {
    pollfd ready{from_child_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, timeout_ms);
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) {
      if (timeout_ms > 0) ADD_FAILURE() << "no line from tarvend-invoke for " << timeout_ms << " ms";
      return false;
    }
    if (polled < 0) return false;
    char chunk[65536];
    const ssize_t n = ::read(from_child_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Once closed, later calls return false at once and do not wait.
      close_output();
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    // buffer_ loses each line as it is read, while output_ keeps everything for the result.
    output_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  return false;
}

// Lines already buffered are still handed out after the program has gone. A last line without a
// newline is never filed and shows only in the full output.
bool InvokeDriver::read_one() {
  while (true) {
    if (const auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      take(line);
      return true;
    }
    if (!fill(kLineWaitMs)) return false;
  }
}

void InvokeDriver::take(const std::string& line) {
  // Counts each line, also those ignored below, so a position is the line's index in the whole
  // output.
  const std::size_t index = line_count_++;
  // With exceptions off, text that is not JSON parses to a discarded value, which is no object and
  // is skipped.
  const auto value = nlohmann::json::parse(line, nullptr, false);
  if (!value.is_object()) return;
  if (value.contains("channel") && value["channel"].is_string()) {
    const std::string ref = value["channel"];
    // The number follows the prefix: "channel:7" files its message under 7.
    const int n = std::stoi(ref.substr(std::string_view("channel:").size()));
    channels_[n].push_back(value["message"]);
    // Parsed a second time because nlohmann::json sorts the keys of an object; the ordered type
    // keeps them as the program wrote them.
    channel_texts_[n].push_back(nlohmann::ordered_json::parse(line)["message"].dump());
  } else if (value.contains("event")) {
    event_lines_.push_back(line);
  } else if (value.contains("id") && value["id"].is_number_integer()) {
    const int id = value["id"].get<int>();
    // The raw line is kept so that answer and answer_ordered can each parse it their own way.
    answers_[id] = line;
    positions_[id] = index;
    answer_order_.push_back(id);
  }
}

void InvokeDriver::send_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  write_all(text);
}

// Adds no newline, so a test can send several lines at once or one that is unfinished.
void InvokeDriver::send_text(std::string_view text) { write_all(text); }

int InvokeDriver::request(const std::string& command, const nlohmann::ordered_json& args,
                          const std::string& window) {
  const int id = next_id();
  // The ordered type sends the keys, and those inside args, in the order given. Nothing waits
  // here, so several requests can be under way together.
  send_line(nlohmann::ordered_json{{"id", id}, {"cmd", command}, {"args", args}, {"window", window}}.dump());
  return id;
}

int InvokeDriver::destroy_window(const std::string& label) {
  const int id = next_id();
  send_line(nlohmann::json{{"id", id}, {"destroyWindow", label}}.dump());
  return id;
}

int InvokeDriver::dialog(const nlohmann::json& answer) {
  const int id = next_id();
  send_line(nlohmann::json{{"id", id}, {"dialog", answer}}.dump());
  return id;
}

// Answers to other ids that arrive first are stored, so ids may be asked for in any order, and
// repeatedly. Returns "" when the output ends or no line comes in time.
std::string InvokeDriver::answer_line(int id) {
  while (!answers_.contains(id)) {
    if (!read_one()) return "";
  }
  answers_taken_.insert(id);
  return answers_.at(id);
}

std::optional<int> InvokeDriver::next_answer() {
  for (;;) {
    while (answers_looked_at_ < answer_order_.size()) {
      const int id = answer_order_[answers_looked_at_++];
      // The insert fails for an id already handed out, here or by answer_line. If answers came as
      // 3, 1, 2 and the test has taken 1, the calls give 3 and then 2.
      if (answers_taken_.insert(id).second) return id;
    }
    if (!read_one()) return std::nullopt;
  }
}

nlohmann::json InvokeDriver::answer(int id) {
  const std::string line = answer_line(id);
  return line.empty() ? nlohmann::json() : nlohmann::json::parse(line);
}

nlohmann::ordered_json InvokeDriver::answer_ordered(int id) {
  const std::string line = answer_line(id);
  return line.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json::parse(line);
}

nlohmann::json InvokeDriver::ok(int id) {
  const auto reply = answer(id);
  // A failed expectation does not stop the test; the caller then gets null for the missing member.
  EXPECT_TRUE(reply.is_object() && reply.contains("ok")) << "request " << id << " -> " << reply.dump();
  return reply.is_object() ? reply.value("ok", nlohmann::json()) : nlohmann::json();
}

nlohmann::json InvokeDriver::err(int id) {
  const auto reply = answer(id);
  EXPECT_TRUE(reply.is_object() && reply.contains("err")) << "request " << id << " -> " << reply.dump();
  return reply.is_object() ? reply.value("err", nlohmann::json()) : nlohmann::json();
}

std::string InvokeDriver::err_text(int id) {
  const auto error = err(id);
  return error.is_string() ? error.get<std::string>() : error.dump();
}

nlohmann::json InvokeDriver::call(const std::string& command, const nlohmann::ordered_json& args,
                                  const std::string& window) {
  return answer(request(command, args, window));
}

nlohmann::json InvokeDriver::ok(const std::string& command, const nlohmann::ordered_json& args,
                                  const std::string& window) {
  // The overload taking an id can name only the number; the trace adds the command and its
  // arguments to a failure.
  SCOPED_TRACE(command + " " + args.dump());
  return ok(request(command, args, window));
}

nlohmann::json InvokeDriver::err(const std::string& command, const nlohmann::ordered_json& args,
                                  const std::string& window) {
  SCOPED_TRACE(command + " " + args.dump());
  return err(request(command, args, window));
}

std::string InvokeDriver::err_text(const std::string& command, const nlohmann::ordered_json& args,
                                   const std::string& window) {
  SCOPED_TRACE(command + " " + args.dump());
  return err_text(request(command, args, window));
}

nlohmann::ordered_json InvokeDriver::ordered_member(const char* member, const std::string& command,
                                                    const nlohmann::ordered_json& args, const std::string& window) {
  const auto reply = answer_ordered(request(command, args, window));
  EXPECT_TRUE(reply.is_object() && reply.contains(member)) << command << " -> " << reply.dump();
  return reply.is_object() ? reply.value(member, nlohmann::ordered_json()) : nlohmann::ordered_json();
}

nlohmann::ordered_json InvokeDriver::ok_ordered(const std::string& command, const nlohmann::ordered_json& args,
                                                const std::string& window) {
  return ordered_member("ok", command, args, window);
}

nlohmann::ordered_json InvokeDriver::err_ordered(const std::string& command, const nlohmann::ordered_json& args,
                                                 const std::string& window) {
  return ordered_member("err", command, args, window);
}

std::string InvokeDriver::wait_for_event(const std::string& kind) {
  while (true) {
    while (events_waited_ < event_lines_.size()) {
      // The cursor only moves forward, and events of other kinds are passed over for good: after
      // events a and b, waiting for b and then for a waits for a new a.
      const std::string& line = event_lines_[events_waited_++];
      const auto payload = nlohmann::json::parse(line)["payload"];
      if (payload.is_object() && payload.value("kind", "") == kind) return line;
    }
    if (!read_one()) return "";
  }
}

bool InvokeDriver::wait_channel(int n, std::size_t count) {
  // Counts the messages since the program started, not since this call.
  while (channels_[n].size() < count) {
    if (!read_one()) return false;
  }
  return true;
}

std::size_t InvokeDriver::position(int id) const {
  const auto it = positions_.find(id);
  // An answer not read yet gives npos, the largest value, so it compares as later than any that
  // has arrived.
  return it == positions_.end() ? std::string::npos : it->second;
}

void InvokeDriver::reap(bool killed) {
  if (pid_ <= 0) return;
  if (killed) ::kill(pid_, SIGKILL);
  result_.status = reap_within(pid_, "tarvend-invoke");
  // Once waited for, the process id may be reused by the system; forgetting it keeps a later call
  // from signalling or waiting for a stranger.
  pid_ = -1;
}

int InvokeDriver::finish() {
  if (pid_ <= 0) return result_.status;
  // The order matters: the end of input tells the program to stop, reading on lets it empty a full
  // output pipe, and only then can it be waited for. Reaping first could wait on a program blocked
  // in a write.
  close_input();
  while (read_one()) {
  }
  reap(false);
  result_.out = output_;
  result_.err = file_contents(scratch_.path() / "stderr");
  return result_.status;
}

std::string InvokeDriver::err_so_far() const { return file_contents(scratch_.path() / "stderr"); }

int InvokeDriver::kill() {
  if (pid_ <= 0) return result_.status;
  close_input();
  reap(true);
  // What the program wrote before it died is still in the pipe, so its last complete lines are
  // filed and their answers remain available.
  while (read_one()) {
  }
  result_.out = output_;
  result_.err = file_contents(scratch_.path() / "stderr");
  return result_.status;
}

std::filesystem::path unsanitized_invoke_path() { return TARVEND_UNSANITIZED_INVOKE_PATH; }

ProgramRun run_invoke(const std::filesystem::path& data_home, const std::string& input, const EnvChanges& env,
                      const std::vector<std::string>& wrapper) {
  InvokeDriver driver(data_home, env, wrapper);
  driver.send_text(input);
  driver.finish();
  return driver.result();
}

std::vector<ProgramRun> run_invoke_together(const std::filesystem::path& data_home,
                                            const std::vector<std::string>& inputs) {
  std::vector<std::unique_ptr<InvokeDriver>> drivers;
  // All programs are started before the first input is sent, so they run side by side on the same
  // data home. Their inputs stay open until the loop below finishes them one by one, and runs[i]
  // belongs to inputs[i].
  for (std::size_t i = 0; i < inputs.size(); ++i) drivers.push_back(std::make_unique<InvokeDriver>(data_home));
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    drivers[i]->send_text(inputs[i]);
  }
  std::vector<ProgramRun> runs;
  for (auto& driver : drivers) {
    driver->finish();
    runs.push_back(driver->result());
  }
  return runs;
}

std::map<int, nlohmann::json> answers_by_id(const ProgramRun& run) {
  std::map<int, nlohmann::json> out;
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    // Unlike take, this throws on a line that is not JSON. Lines without an integer id, such as
    // events, are left out, and a repeated id keeps its last answer.
    const auto answer = nlohmann::json::parse(line);
    if (answer.contains("id") && answer["id"].is_number_integer()) out[answer["id"].get<int>()] = answer;
  }
  return out;
}

}  // namespace tarvend::test
