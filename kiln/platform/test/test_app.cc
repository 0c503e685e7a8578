// The harness: an App on a test backend, its loop on a background thread.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kiln/testing/test_backend.h"

namespace kiln::testing {

// Shared by the TestApp and its loop thread. ready marks the end of setup, and code holds run's
// return value once the loop ends; mu guards both, and cv signals changes to either.
struct TestApp::Run {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::optional<int> code;
  std::thread thread;
};

// Builds the app on the given backend, or on a fresh TestBackend when none is given, then runs it
// on a background thread. It waits until setup is over, but the wait also ends with success if the
// app has already exited. Run is held by shared pointer, so the thread keeps it alive even if
// start returns early.
Result<std::unique_ptr<TestApp>> TestApp::start(AppBuilder builder, AppContext context,
                                                std::shared_ptr<TestBackend> backend,
                                                std::chrono::milliseconds wait) {
  if (!backend) backend = std::make_shared<TestBackend>();
  auto app = builder.build(std::move(context), backend);
  if (!app) return fail(app.error());

  std::unique_ptr<TestApp> t(new TestApp());
  t->backend_ = backend;
  t->handle_ = app->handle();
  t->run_ = std::make_shared<Run>();
  auto run = t->run_;
  // The app is moved into the thread. code is stored under the lock, so a waiter woken by the
  // notification sees it.
  run->thread = std::thread([run, app = std::move(*app)]() mutable {
    int code = app.run();
    std::lock_guard lock(run->mu);
    run->code = code;
    run->cv.notify_all();
  });

  // The loop calls setup before it takes queued work, so this marks its end.
  backend->wait_until_running(wait);
  // This task runs only after setup, once the loop takes queued work. If the loop ends first, post
  // drops the task, and the wait below ends on code instead.
  backend->post([run] {
    std::lock_guard lock(run->mu);
    run->ready = true;
    run->cv.notify_all();
  });
  std::unique_lock lock(run->mu);
  if (!run->cv.wait_for(lock, wait, [&] { return run->ready || run->code; }))
    return fail("the test application did not finish its setup in time");
  return t;
}

// Asks a still-running app to exit with 0 and joins the loop thread, so the thread never outlives
// its TestApp.
TestApp::~TestApp() {
  if (!run_) return;
  bool ended = false;
  {
    std::lock_guard lock(run_->mu);
    ended = run_->code.has_value();
  }
  if (!ended) exit_app(handle_, 0);
  if (run_->thread.joinable()) run_->thread.join();
}

// Returns the value run returned, which wait_for_exit reports.
Result<int> TestApp::stop(int code, std::chrono::milliseconds wait) {
  exit_app(handle_, code);
  auto ended = wait_for_exit(wait);
  if (!ended) return fail("the test application did not end in time");
  return *ended;
}

// Releases mu before joining, because the loop thread takes mu to store its code and must be able
// to finish.
std::optional<int> TestApp::wait_for_exit(std::chrono::milliseconds wait) {
  std::unique_lock lock(run_->mu);
  if (!run_->cv.wait_for(lock, wait, [&] { return run_->code.has_value(); })) return std::nullopt;
  int code = *run_->code;
  lock.unlock();
  if (run_->thread.joinable()) run_->thread.join();
  return code;
}

// The grant matches local calls from every window and every webview through "*" patterns. If "*"
// failed to compile, the grant would match no label.
void allow_command(CommandAuthority& authority, const std::string& name) {
  CommandGrant grant;
  grant.context.local = true;
  if (auto any = GlobPattern::compile("*")) {
    grant.windows.push_back(*any);
    grant.webviews.push_back(*any);
  }
  authority.allowed[name].push_back(std::move(grant));
}

// Builds a visible main window and a hidden settings window, both on index.html, and an authority
// that allows only the listed commands, and only from local pages.
AppContext test_context(const std::vector<std::string>& allowed_commands) {
  AppContext c;
  c.config.app_name = "kiln-test";
  c.config.version = "1.0.0";
  c.config.identifier = "org.kiln.test";
  WindowDefinition main;
  main.label = "main";
  main.url = "index.html";
  main.title = "main";
  WindowDefinition settings;
  settings.label = "settings";
  settings.url = "index.html#/settings";
  settings.title = "settings";
  settings.visible = false;
  c.config.windows = {main, settings};
  c.package.name = "kiln-test";
  c.package.version = SemVer{1, 0, 0, {}, {}};
  c.authority = std::make_shared<CommandAuthority>();
  for (const auto& name : allowed_commands) allow_command(*c.authority, name);
  return c;
}

}  // namespace kiln::testing
