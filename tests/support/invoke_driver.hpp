#pragma once
// tarvend-invoke as a child process, driven the way the page drives the program: the
// test writes a request line, waits for the answer to its id (or for an event, or for
// a channel's messages) before it builds the next one from what came back, and may
// let the program end where an armed fault point stops it, or kill it. Two drivers on
// one data home, one after the other, are two processes of the program on the same
// files: a restart.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "test_support.hpp"

namespace tarvend::test {

class InvokeDriver {
 public:
  // Starts tarvend-invoke with XDG_DATA_HOME set to `data_home`, no fault point armed
  // (TARVEND_FAULT_POINTS unset) and then the changes in `env`; behind `wrapper` (a
  // program that runs the command it is given) when one is named. Behind a wrapper, as
  // root, it starts the copy of the program every user runs (reachable_program.hpp), as
  // the wrapper may run it as another user. `program`, when given, is the tarvend-invoke
  // started (unsanitized_invoke_path()); else the test build's.
  explicit InvokeDriver(const std::filesystem::path& data_home, const EnvChanges& env = {},
                        const std::vector<std::string>& wrapper = {}, const std::filesystem::path& program = {});
  // Ends the input and waits for a program still running.
  ~InvokeDriver();
  InvokeDriver(const InvokeDriver&) = delete;
  InvokeDriver& operator=(const InvokeDriver&) = delete;

  bool started() const { return pid_ > 0 || ran_; }
  pid_t pid() const { return pid_; }

  // --- Writing. The next request id, counted from 1, is taken by every verb below
  // that returns one.
  void send_line(std::string_view line);
  // Writes `text` as it is (lines that already end in newlines, or part of one).
  void send_text(std::string_view text);
  // Sends a request from window `window`; its id. The arguments' members go in the
  // order the test gives them (a nlohmann::json's in its own order).
  int request(const std::string& command, const nlohmann::ordered_json& args, const std::string& window = "main");
  // Sends the destruction of a window; its id.
  int destroy_window(const std::string& label);
  // Sends the answer of a native dialog (null: the user cancels); its id.
  int dialog(const nlohmann::json& answer);
  // An id for a line the test writes itself.
  int next_id() { return next_id_++; }

  // --- Waiting for answers. Each waits until the answer to `id` came, reading on and
  // keeping the events and channel messages it passes; null (or "") when the program
  // ended without it.
  nlohmann::json answer(int id);
  // The answer line as the program wrote it.
  std::string answer_line(int id);
  // The answer's "ok" value; a failed expectation when it has none.
  nlohmann::json ok(int id);
  // The answer's "err" value; a failed expectation when it has none.
  nlohmann::json err(int id);
  // The rejection as text: the "err" string itself, any other value as its JSON text.
  std::string err_text(int id);

  // For a client that acts on each answer as it comes: the id of the next answer, in
  // the order the program wrote them, that neither this nor a wait for its id has
  // taken yet, reading on until one comes; nullopt when the program ended first.
  std::optional<int> next_answer();

  // The answer with its members in the order the program wrote them (null when none).
  nlohmann::ordered_json answer_ordered(int id);

  // A request sent and its answer waited for, in one step.
  nlohmann::json call(const std::string& command, const nlohmann::ordered_json& args,
                      const std::string& window = "main");
  nlohmann::json ok(const std::string& command, const nlohmann::ordered_json& args,
                    const std::string& window = "main");
  nlohmann::json err(const std::string& command, const nlohmann::ordered_json& args,
                     const std::string& window = "main");
  std::string err_text(const std::string& command, const nlohmann::ordered_json& args,
                       const std::string& window = "main");
  // The same with the answer's members in the order the program wrote them.
  nlohmann::ordered_json ok_ordered(const std::string& command,
                                    const nlohmann::ordered_json& args = nlohmann::ordered_json::object(),
                                    const std::string& window = "main");
  nlohmann::ordered_json err_ordered(const std::string& command,
                                     const nlohmann::ordered_json& args = nlohmann::ordered_json::object(),
                                     const std::string& window = "main");

  // --- Events and channels.
  // The event lines read so far, as written: {"event":E,"payload":P[,"window":W]}.
  const std::vector<std::string>& event_lines() const { return event_lines_; }
  // The next event line not waited for yet whose payload's "kind" is `kind`, reading
  // on when it has not come yet (it may have come before an answer waited for); ""
  // when the program ended without it.
  std::string wait_for_event(const std::string& kind);
  // Waits until channel `n` ("channel:N") has carried `count` messages; false when the
  // program ended first.
  bool wait_channel(int n, std::size_t count);
  const std::vector<nlohmann::json>& channel(int n) { return channels_[n]; }
  // The messages of channel `n` as the program wrote them.
  const std::vector<std::string>& channel_texts(int n) { return channel_texts_[n]; }
  // Where the answer to `id` stands among the output lines read so far (npos: not read).
  std::size_t position(int id) const;

  // Stops reading the answers, as a client that has gone: the test's end of the
  // program's standard output is closed.
  void close_output();

  // --- Ending.
  // Ends the input, reads everything left and waits for the program; its exit status
  // (-1 when a signal ended it).
  int finish();
  // Kills the program (SIGKILL) and waits for it; its exit status, -1.
  int kill();
  // After `finish` or `kill`: the exit status, the whole standard output and the
  // standard error.
  const ProgramRun& result() const { return result_; }
  // While the program runs: what it has written to standard error so far.
  std::string err_so_far() const;

 private:
  void write_all(std::string_view text);
  nlohmann::ordered_json ordered_member(const char* member, const std::string& command,
                                        const nlohmann::ordered_json& args, const std::string& window);
  bool fill(int timeout_ms);
  bool read_one();
  void take(const std::string& line);
  void close_input();
  void reap(bool killed);

  TempDir scratch_;
  pid_t pid_ = -1;
  bool ran_ = false;
  int to_child_ = -1;
  int from_child_ = -1;
  int next_id_ = 1;
  std::string buffer_;
  std::string output_;
  std::size_t line_count_ = 0;
  std::map<int, std::string> answers_;
  std::map<int, std::size_t> positions_;
  // Answer ids in the order they came; those already taken, and how far next_answer
  // has looked.
  std::vector<int> answer_order_;
  std::set<int> answers_taken_;
  std::size_t answers_looked_at_ = 0;
  std::vector<std::string> event_lines_;
  std::size_t events_waited_ = 0;
  std::map<int, std::vector<nlohmann::json>> channels_;
  std::map<int, std::vector<std::string>> channel_texts_;
  ProgramRun result_;
};

// tarvend-invoke built without the sanitizers (where the test build has none, its own
// program), for tests that run it where a sanitized program cannot: under an
// address-space limit, which AddressSanitizer's reserved shadow memory exceeds at once,
// or a tight open-files limit, under which its runtime reports faults of its own.
std::filesystem::path unsanitized_invoke_path();

// One run of the program over `input` (request lines, each ending in a newline) to
// the end of it, on `data_home` with the changes in `env`.
ProgramRun run_invoke(const std::filesystem::path& data_home, const std::string& input, const EnvChanges& env = {},
                      const std::vector<std::string>& wrapper = {});
// One run per input started at once, all on the same data home, each fed and waited for.
std::vector<ProgramRun> run_invoke_together(const std::filesystem::path& data_home,
                                            const std::vector<std::string>& inputs);
// The answer lines of a run's standard output by their integer request id.
std::map<int, nlohmann::json> answers_by_id(const ProgramRun& run);

}  // namespace tarvend::test
