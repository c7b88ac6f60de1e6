#include <gtest/gtest.h>

#include <fcntl.h>
#include <gio/gio.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fault_point.hpp"
#include "descriptor_probe.hpp"
#include "platform/opener.hpp"
#include "platform/process.hpp"
#include "test_support.hpp"

using namespace tarvend;
using namespace tarvend::platform;

namespace {

std::string read_record_file(const std::filesystem::path& path) {
  return test::file_contents(path);
}

// A stand-in for xdg-open that writes each argument it got on its own line.
std::filesystem::path recording_program(const std::filesystem::path& dir, const std::filesystem::path& record) {
  const auto program = dir / "fake-open";
  std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record.string()
                         << ".partial'\nmv '" << record.string() << ".partial' '" << record.string() << "'\n";
  ::chmod(program.c_str(), 0755);
  return program;
}

bool wait_for_file(const std::filesystem::path& path) {
  for (int i = 0; i < 200; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Characters a shell would act on; passed as one argument they must arrive intact.
const std::string kAwkwardName = "a b;$(touch pwned)`id`'\"|&>x*.md";

}  // namespace

TEST(Process, ExitCodesAndSignalsAreReported) {
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"true"}, 0}, {{"false"}, 1}, {{"sh", "-c", "exit 42"}, 42}};
  for (const auto& [argv, code] : cases) {
    const auto status = spawn_and_wait(argv);
    ASSERT_TRUE(status.has_value()) << argv.back();
    EXPECT_EQ(*status, std::optional<int>(code)) << argv.back();
  }
  const auto killed = spawn_and_wait({"sh", "-c", "kill -KILL $$"});
  ASSERT_TRUE(killed.has_value());
  EXPECT_FALSE(killed->has_value());
}

TEST(Process, AProgramThatCannotStartIsAnErrorWithTheSystemsText) {
  const auto missing = spawn_and_wait({"tarvend-no-such-program-anywhere"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
  const auto detached = spawn_detached({"/nonexistent/program"});
  ASSERT_FALSE(detached.has_value());
  EXPECT_EQ(detached.error(), "No such file or directory");
  test::TempDir dir;
  const auto plain = dir.path() / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  const auto refused = spawn_and_wait({plain.string()});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Permission denied");
  EXPECT_FALSE(spawn_and_wait({}).has_value());
  EXPECT_FALSE(spawn_and_wait({"echo", std::string("a\0b", 3)}).has_value());
}

namespace {

// Sets environment variables for the test's span.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const test::EnvChanges& changes) {
    for (const auto& [name, value] : changes) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      apply(name, value);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) apply(name, value);
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  test::EnvChanges saved_;
};

std::size_t thread_count() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// Whether process `pid` is gone (or was reaped and its id taken by another) within
// five seconds; a zombie never is.
bool ends_and_is_reaped(pid_t pid) {
  for (int i = 0; i < 250; ++i) {
    const std::string stat = test::file_contents("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

// Descriptors this process holds without close-on-exec (a socket, a file, one at the
// top of the open-files limit) never reach a started program, whichever way the child
// shuts them: close_range, the list in /proc, or every number below the limit.
TEST(Process, AStartedProgramGetsOnlyTheStandardStreams) {
  test::TempDir dir;
  const auto record = dir.path() / "descriptors";
  ScopedEnvironment probe_env(test::descriptor_probe_environment(record));
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const int file = ::open(dir.path().c_str(), O_RDONLY);
  ASSERT_GE(file, 0);
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const int top = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 65536)) - 1;
  ASSERT_EQ(::dup2(file, top), top);

  const std::vector<std::string> missing_ways[] = {
      {}, {"platform.process.close_range"}, {"platform.process.close_range", "platform.process.proc_fd"}};
  for (const auto& missing : missing_ways) {
    SCOPED_TRACE(missing.empty() ? "close_range" : missing.back());
    for (const auto& point : missing) fault::arm(point, fault::Action::Fail);
    std::filesystem::remove(record);
    const auto ran = spawn_and_wait({test::descriptor_probe_program().string()});
    ASSERT_TRUE(ran.has_value()) << ran.error();
    EXPECT_EQ(*ran, std::optional<int>(0));
    const auto got = test::wait_probe_record(record, std::chrono::seconds(1));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->descriptors, "0 1 2");
    for (const auto& point : missing) EXPECT_EQ(fault::hits(point), 1U) << point;
    fault::disarm_all();
  }
  // This process keeps them.
  EXPECT_EQ(::fcntl(top, F_GETFD), 0);
  for (const int fd : {pair[0], pair[1], file, top}) ::close(fd);
}

namespace {

// The signals a line of /proc/PID/status lists ("SigIgn:\t0000000000001000").
std::uint64_t signal_set(const std::string& status, const std::string& name) {
  const auto at = status.find("\n" + name + ":\t");
  if (at == std::string::npos) return ~0ULL;
  return std::stoull(status.substr(at + name.size() + 3, 16), nullptr, 16);
}

constexpr std::uint64_t signal_bit(int sig) { return 1ULL << (sig - 1); }

}  // namespace

// A started program gets SIGPIPE and SIGXFSZ at their default disposition though this
// process ignores them (as tarvend-invoke does, so that a write past its reader or its
// file-size limit fails instead of ending it), and no signal blocked, though the
// thread that starts it blocks some.
TEST(Process, AStartedProgramGetsItsSignalsAtTheirDefaultsAndNoneBlocked) {
  test::TempDir dir;
  const auto record = dir.path() / "status";
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction pipe_before {};
  struct sigaction size_before {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &pipe_before), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &size_before), 0);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGXFSZ);
  sigset_t mask_before;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &mask_before), 0);
  const auto ran = spawn_and_wait({"sh", "-c", "exec cat /proc/self/status > \"$0\"", record.string()});
  ::pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
  ::sigaction(SIGXFSZ, &size_before, nullptr);
  ::sigaction(SIGPIPE, &pipe_before, nullptr);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  ASSERT_EQ(*ran, std::optional<int>(0));

  const std::string status = test::file_contents(record);
  EXPECT_EQ(signal_set(status, "SigIgn") & (signal_bit(SIGPIPE) | signal_bit(SIGXFSZ)), 0U) << status;
  EXPECT_EQ(signal_set(status, "SigBlk"), 0U) << status;
}

namespace {

// Runs `work` on a thread of its own whose stack is `bytes` long, and waits for it.
// Below the stack lie twice as many bytes that fault when touched, so that a use past
// its end ends the test rather than writing over whatever lies there.
void on_thread_with_stack(std::size_t bytes, const std::function<void()>& work) {
  pthread_attr_t attributes;
  ASSERT_EQ(::pthread_attr_init(&attributes), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attributes, bytes), 0);
  ASSERT_EQ(::pthread_attr_setguardsize(&attributes, 2 * bytes), 0);
  pthread_t thread{};
  const int made = ::pthread_create(
      &thread, &attributes,
      [](void* job) -> void* {
        (*static_cast<const std::function<void()>*>(job))();
        return nullptr;
      },
      const_cast<std::function<void()>*>(&work));
  ::pthread_attr_destroy(&attributes);
  ASSERT_EQ(made, 0) << std::strerror(made);
  ::pthread_join(thread, nullptr);
}

}  // namespace

// A thread whose stack has no room for the new process's own (a stack size limit of a
// few dozen KB leaves every thread no more, the main one too) starts programs as any
// other: waited for, or left to run.
TEST(Process, AThreadWithAShortStackStartsProgramsAsAnyOther) {
  test::TempDir dir;
  const auto record = dir.path() / "argv";
  const std::vector<std::string> waited_argv = {"sh", "-c", "exit 7"};
  const std::vector<std::string> detached_argv = {recording_program(dir.path(), record).string(), "detached"};
  Result<std::optional<int>> waited = fail("not run");
  Result<void> detached = fail("not run");
  on_thread_with_stack(32 * 1024, [&] {
    waited = spawn_and_wait(waited_argv);
    detached = spawn_detached(detached_argv);
  });
  ASSERT_TRUE(waited.has_value()) << waited.error();
  EXPECT_EQ(*waited, std::optional<int>(7));
  ASSERT_TRUE(detached.has_value()) << detached.error();
  ASSERT_TRUE(wait_for_file(record));
  EXPECT_EQ(read_record_file(record), "detached\n");
}

namespace {

// Takes every place below an open-files limit of 256, then starts a program that exits
// 5 with its output discarded; exits 0 when it ran so, 1 when it did not start, 2 when
// the table could not be filled.
[[noreturn]] void start_a_program_with_every_descriptor_taken() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(2);
  limit.rlim_cur = 256;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(2);
  while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
  }
  if (errno != EMFILE) std::_Exit(2);
  const auto ran = spawn_and_wait({"sh", "-c", "exit 5"});
  if (!ran) {
    std::fprintf(stderr, "not started: %s\n", ran.error().c_str());
    std::_Exit(1);
  }
  std::_Exit(*ran == std::optional<int>(5) ? 0 : 1);
}

}  // namespace

// However many descriptors this process holds, a start needs no free one: with every
// place below the open-files limit taken, the program still starts, with /dev/null on
// its standard streams. In a process of its own, where no other thread meets the full
// table.
TEST(Process, AStartNeedsNoFreeDescriptor) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(start_a_program_with_every_descriptor_taken(), ::testing::ExitedWithCode(0), "");
}

namespace {

// Where the handler below ran: this process's id, and the id of any other process
// that ran it (the new process shares this one's memory until it becomes the program,
// so what its handler writes is seen here).
pid_t handling_process = 0;
std::atomic<pid_t> handled_elsewhere{0};
std::atomic<unsigned> handled_here{0};

void note_where_handled(int) {
  const auto self = static_cast<pid_t>(::syscall(SYS_getpid));
  if (self == handling_process) {
    handled_here.fetch_add(1);
  } else {
    handled_elsewhere.store(self);
  }
}

// Starts programs while another thread sends a signal this process handles to its
// whole process group, the new processes among it, as fast as it can; exits 1 when the
// handler ever ran in a new process, 2 when the signal never came, else 0.
[[noreturn]] void start_programs_under_a_signal_storm() {
  // A group of its own: the signal reaches this process and what it starts, no other.
  if (::setpgid(0, 0) != 0) std::_Exit(3);
  handling_process = ::getpid();
  struct sigaction handler {};
  handler.sa_handler = &note_where_handled;
  sigemptyset(&handler.sa_mask);
  handler.sa_flags = SA_RESTART;
  if (::sigaction(SIGUSR1, &handler, nullptr) != 0) std::_Exit(3);
  std::atomic<bool> stop{false};
  std::thread sender([&stop] {
    while (!stop.load()) ::kill(0, SIGUSR1);
  });
  for (int i = 0; i < 300 && handled_elsewhere.load() == 0; ++i) (void)spawn_and_wait({"true"});
  stop.store(true);
  sender.join();
  if (handled_elsewhere.load() != 0) {
    std::fprintf(stderr, "the handler ran in new process %d\n", static_cast<int>(handled_elsewhere.load()));
    std::_Exit(1);
  }
  std::_Exit(handled_here.load() > 0 ? 0 : 2);
}

}  // namespace

// A new process shares this one's memory and inherits its handlers until it has reset
// them: a signal that reached it before would run a handler there, on this process's
// memory. Every signal is blocked around its creation, so none does, though the signal
// keeps coming from another thread all the while.
TEST(Process, NoHandlerOfThisProcessRunsInTheNewProcess) {
  // Re-executed, so the child is a fresh process with a process group of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(start_programs_under_a_signal_storm(), ::testing::ExitedWithCode(0), "");
}

// Programs that keep running hold no thread each: one thread reaps them all, each as
// soon as it ends, so none is left a zombie.
TEST(Process, RunningStartedProgramsHoldNoThreadEachAndAreReapedWhenTheyEnd) {
  test::TempDir dir;
  auto start_sleeper = [&](int n) {
    const auto id_file = dir.path() / ("pid-" + std::to_string(n));
    const auto started = spawn_detached(
        {"sh", "-c", "echo $$ > \"$0.partial\" && mv \"$0.partial\" \"$0\" && exec sleep 60", id_file.string()});
    EXPECT_TRUE(started.has_value()) << started.error();
    EXPECT_TRUE(wait_for_file(id_file));
    return static_cast<pid_t>(std::stol(test::file_contents(id_file)));
  };
  std::vector<pid_t> running{start_sleeper(0)};
  const std::size_t threads = thread_count();
  for (int n = 1; n <= 20; ++n) running.push_back(start_sleeper(n));
  EXPECT_EQ(thread_count(), threads);
  for (const pid_t pid : running) ::kill(pid, SIGKILL);
  for (const pid_t pid : running) EXPECT_TRUE(ends_and_is_reaped(pid)) << pid;
}

TEST(Opener, PathsReachTheOpenerProgramAsOneUntouchedArgument) {
  test::TempDir dir;
  const auto record = dir.path() / "argv";
  auto opener = make_system_opener({recording_program(dir.path(), record).string(), false});
  const auto target = dir.path() / kAwkwardName;
  std::ofstream(target) << "x";

  const auto waited = opener->open_path_and_wait(target);
  ASSERT_TRUE(waited.has_value()) << waited.error();
  EXPECT_EQ(*waited, std::optional<int>(0));
  EXPECT_EQ(read_record_file(record), target.string() + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
  EXPECT_FALSE(std::filesystem::exists("pwned"));

  // A relative path that looks like an option is made plainly a path.
  std::filesystem::remove(record);
  ASSERT_TRUE(opener->open_path_and_wait("--help"));
  EXPECT_EQ(read_record_file(record), "./--help\n");
}

TEST(Opener, OpeningReturnsOnceTheProgramRuns) {
  test::TempDir dir;
  const auto record = dir.path() / "argv";
  auto opener = make_system_opener({recording_program(dir.path(), record).string(), false});
  ASSERT_TRUE(opener->open_path(dir.path()));
  ASSERT_TRUE(wait_for_file(record));
  EXPECT_EQ(read_record_file(record), dir.path().string() + "\n");

  auto broken = make_system_opener({(dir.path() / "no-such-opener").string(), false});
  const auto failed = broken->open_path(dir.path());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "No such file or directory");
}

TEST(Opener, WithoutAFileManagerRevealOpensTheContainingFolder) {
  test::TempDir dir;
  const auto record = dir.path() / "argv";
  auto opener = make_system_opener({recording_program(dir.path(), record).string(), false});
  const auto file = dir.path() / "sub dir" / "notes.md";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "x";
  ASSERT_TRUE(opener->reveal_item_in_dir(file));
  ASSERT_TRUE(wait_for_file(record));
  EXPECT_EQ(read_record_file(record), file.parent_path().string() + "\n");
}

namespace {

// A file manager on a private session bus that records what it was asked to show.
class FakeFileManager {
 public:
  explicit FakeFileManager(const std::string& address) : address_(address) {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return started_; });
  }
  ~FakeFileManager() {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owns_name() const { return owns_name_; }
  std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  static constexpr const char* kInterface =
      "<node><interface name='org.freedesktop.FileManager1'>"
      "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
      "<arg type='s' name='startupId' direction='in'/></method>"
      "</interface></node>";

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeFileManager*>(data);
    if (std::string_view(method) == "ShowItems") {
      GVariantIter* uris = nullptr;
      const gchar* startup = nullptr;
      g_variant_get(parameters, "(as&s)", &uris, &startup);
      const gchar* uri = nullptr;
      std::lock_guard lock(self->mutex_);
      while (g_variant_iter_next(uris, "&s", &uri)) self->shown_.emplace_back(uri);
      g_variant_iter_free(uris);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_clear_error(&error);
    if (connection != nullptr) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
      static const GDBusInterfaceVTable vtable = {&FakeFileManager::on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable,
                                        this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, nullptr);
      if (reply != nullptr) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        owns_name_ = result == 1;
        g_variant_unref(reply);
      }
    }
    loop_ = g_main_loop_new(context, FALSE);
    {
      std::lock_guard lock(mutex_);
      started_ = true;
    }
    ready_.notify_all();
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    if (connection != nullptr) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::string address_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool started_ = false;
  bool owns_name_ = false;
  GMainLoop* loop_ = nullptr;
  std::vector<std::string> shown_;
};

}  // namespace

TEST(Opener, RevealAsksTheFileManagerOverTheSessionBus) {
  gchar* daemon = g_find_program_in_path("dbus-daemon");
  if (daemon == nullptr) {
    TARVEND_SKIP_UNLESS_EVERY_ROAD("dbus-daemon is not installed (scripts/install-deps.sh installs it)");
  }
  GError* error = nullptr;
  GSubprocess* bus = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error, daemon, "--session", "--nofork",
                                      "--print-address=1", nullptr);
  g_free(daemon);
  ASSERT_NE(bus, nullptr) << (error != nullptr ? error->message : "");
  GDataInputStream* lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(bus));
  gchar* address = g_data_input_stream_read_line(lines, nullptr, nullptr, nullptr);
  g_object_unref(lines);
  ASSERT_NE(address, nullptr);
  // This process's session bus is the private one from here on.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address, 1);

  test::TempDir dir;
  const auto record = dir.path() / "argv";
  {
    FakeFileManager manager(address);
    ASSERT_TRUE(manager.owns_name());
    auto opener = make_system_opener({recording_program(dir.path(), record).string(), true});
    const auto file = dir.path() / "notes one#1.md";
    std::ofstream(file) << "x";
    const auto revealed = opener->reveal_item_in_dir(file);
    ASSERT_TRUE(revealed.has_value()) << revealed.error();
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    EXPECT_EQ(manager.shown(), (std::vector<std::string>{uri}));
    EXPECT_NE(std::string(uri).find("notes%20one%231.md"), std::string::npos);
    g_free(uri);
    EXPECT_FALSE(std::filesystem::exists(record));  // no fallback was needed
  }
  g_free(address);
  g_subprocess_force_exit(bus);
  g_subprocess_wait(bus, nullptr, nullptr);
  g_object_unref(bus);
}
