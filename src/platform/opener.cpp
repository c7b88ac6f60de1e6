/*
 * Hands paths to the desktop in two ways: by starting the configured program with the path as its
 * argument, or by a blocking D-Bus call to the file manager. Revealing an item tries the bus first
 * when the options allow it, and on failure opens the parent folder the way open_path does.
 */
#include "platform/opener.hpp"

#include <gio/gio.h>

#include "platform/process.hpp"

namespace tarvend::platform {

namespace {

constexpr int kFileManagerTimeoutMs = 10'000;  // the file manager may be started on demand

// Asks the desktop's file manager to show `path` selected.
Result<void> show_items(const std::filesystem::path& path) {
  GError* error = nullptr;
  // A connection of our own, closed after the call: the shared session connection
  // would end the process should the bus go away.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) {
    std::string text = error != nullptr ? error->message : "no session bus";
    g_clear_error(&error);
    return fail(text);
  }
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (bus == nullptr) {
    std::string text = error != nullptr ? error->message : "no session bus";
    g_clear_error(&error);
    return fail(text);
  }
  // GLib makes a URI from an absolute path only. A relative "notes/a.txt" fails here, and the
  // reveal then opens "notes" instead.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) {
    std::string text = error != nullptr ? error->message : "path cannot be written as a URI";
    g_clear_error(&error);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return fail(text);
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri);
  g_free(uri);
  // g_variant_new takes over the builder's contents and the call takes over the floating tuple, so
  // neither is freed here. The calling thread is held until the reply or the time-out.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kFileManagerTimeoutMs, nullptr,
      &error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) {
    std::string text = error != nullptr ? error->message : "ShowItems failed";
    g_clear_error(&error);
    return fail(text);
  }
  g_variant_unref(reply);
  return {};
}

// A relative path that begins with "-" would read as an option of the opener program.
std::string as_argument(const std::filesystem::path& path) {
  // "-a.txt" becomes "./-a.txt", the same file; an absolute path begins with "/" and passes
  // unchanged.
  const std::string text = path.string();
  if (!text.empty() && text.front() == '-') return "./" + text;
  return text;
}

class SystemOpener final : public Opener {
 public:
  explicit SystemOpener(SystemOpenerOptions options) : options_(std::move(options)) {}

  Result<void> open_path(const std::filesystem::path& path) override {
    return spawn_detached({options_.open_program, as_argument(path)});
  }

  Result<std::optional<int>> open_path_and_wait(const std::filesystem::path& path) override {
    return spawn_and_wait({options_.open_program, as_argument(path)});
  }

  Result<void> reveal_item_in_dir(const std::filesystem::path& path) override {
    if (options_.use_file_manager_bus) {
      // The bus error is dropped: whatever stopped the call, the caller gets the outcome of
      // opening the folder.
      auto shown = show_items(path);
      if (shown) return {};
    }
    std::filesystem::path folder = path.parent_path();
    // A bare name such as "a.txt" has an empty parent path; its folder is the current directory.
    if (folder.empty()) folder = ".";
    return open_path(folder);
  }

 private:
  SystemOpenerOptions options_;
};

}  // namespace

std::unique_ptr<Opener> make_system_opener(SystemOpenerOptions options) {
  return std::make_unique<SystemOpener>(std::move(options));
}

}  // namespace tarvend::platform
