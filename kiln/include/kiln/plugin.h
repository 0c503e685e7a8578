// Plugins: named command handlers with optional page scripts.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/app.h"

namespace kiln {

struct PluginCall {
  std::string plugin;   // text between "plugin:" and "|"
  std::string command;  // text after the "|"
  Json args = Json::object();
  std::string window_label;
  std::string webview_label;
  std::vector<CommandGrant> access;  // the grants that let the call through
  Responder responder;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Scripts added to every page at document start.
  virtual std::vector<std::string> page_scripts() const { return {}; }
  // Called once when registered with a running or building application.
  virtual Status initialize(const AppHandle&) { return ok(); }
  // Returns false when the plugin has no such command: the framework answers
  // "Command <command> not found".
  virtual bool handle(const AppHandle& app, PluginCall& call) = 0;
  // Called on the loop thread while the application ends.
  virtual void on_exit(const AppHandle&) {}
};

// The plugins the program registers, in the framework's own naming.
std::unique_ptr<Plugin> opener_plugin();
std::unique_ptr<Plugin> shell_plugin();
std::unique_ptr<Plugin> dialog_plugin();
std::unique_ptr<Plugin> process_plugin();
std::unique_ptr<Plugin> clipboard_plugin();
std::unique_ptr<Plugin> updater_plugin();
std::unique_ptr<Plugin> store_plugin();

}  // namespace kiln
