// Runs the program's real start-up on $XDG_DATA_HOME with the desktop shell
// (--desktop, needs a display) or the headless shell of tarvend-invoke (--headless)
// and prints, as one JSON line, the address the window "main" shows and the planning
// writer pairing the program builds for it; then the program exits.
//
// The pairing is what the planning repository compares for good, so both shells
// must produce the same one on every start.
#include <csignal>
#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/assets.hpp"
#include "platform/gtk_shell.hpp"
#include "platform/headless_shell.hpp"
#include "planning/writer_pairing.hpp"
#include "shell/startup.hpp"

namespace {

using tarvend::app::AppHandle;

void print_pairing(AppHandle& app) {
  nlohmann::json line;
  auto url = app.shell().window_url("main");
  line["url"] = url ? *url : "error: " + url.error();
  auto pairing = tarvend::planning::writer_pairing(app, "main");
  line["pairing"] = pairing ? tarvend::planning::to_json(*pairing) : nlohmann::json("error: " + pairing.error());
  std::cout << line.dump() << std::endl;
}

// The desktop window's address is known once its page load has started.
bool wait_for_address(AppHandle& app) {
  for (int i = 0; i < 1200; ++i) {
    auto url = app.shell().window_url("main");
    if (url && !url->empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--headless") {
    std::istringstream no_requests;
    std::ostringstream replies;
    tarvend::platform::HeadlessShell shell(no_requests, replies, tarvend::shell::kIdentifier);
    return tarvend::shell::run(shell, {}, print_pairing);
  }
  if (mode == "--desktop") {
    tarvend::platform::GtkShell shell(tarvend::shell::kIdentifier, tarvend::platform::embedded_asset_table());
    std::thread probe;
    const int status = tarvend::shell::run(shell, {}, [&](AppHandle& app) {
      // The set-up step runs on the window system's thread: probe from another one,
      // then end the program the way a termination signal does.
      probe = std::thread([&app] {
        if (!wait_for_address(app)) std::cerr << "the window never showed an address" << std::endl;
        print_pairing(app);
        std::raise(SIGTERM);
      });
    });
    if (probe.joinable()) probe.join();
    return status;
  }
  std::cerr << "usage: pairing_probe --desktop|--headless" << std::endl;
  return 2;
}
