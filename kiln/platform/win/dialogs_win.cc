// Question and message dialogs: MessageBoxW on a thread of its own, so the
// loop goes on while the user decides; the answer is posted to the loop.
//
// Implements: show_dialog for Ask (yes/no), Confirm (ok/cancel) and Message
// (ok), with the level as the dialog's icon and the given button labels (set
// by a CBT hook on the dialog's thread as the box is activated). Closing a
// dialog counts as no. When the loop ends, open dialogs are answered with no
// and their threads joined. A warning's question defaults to its no button
// (the second): one Return must never confirm a destructive step.

#include <list>
#include <thread>

#include "text_win.h"
#include "win_backend.h"

namespace kiln::platform::win {

namespace {

struct OpenBox {
  HWND hwnd = nullptr;
  int no_id = IDNO;
};

struct DialogThread {
  std::thread thread;
  std::atomic<bool> finished{false};
};

}  // namespace

struct DialogState {
  std::mutex m;
  bool closing = false;
  std::vector<OpenBox> open;
  std::list<DialogThread> threads;

  ~DialogState() {
    {
      std::lock_guard lock(m);
      closing = true;
      for (const OpenBox& box : open) PostMessageW(box.hwnd, WM_COMMAND, MAKEWPARAM(box.no_id, BN_CLICKED), 0);
    }
    for (DialogThread& t : threads) {
      if (t.thread.joinable()) t.thread.join();
    }
  }

  void join_finished() {
    for (auto it = threads.begin(); it != threads.end();) {
      if (it->finished) {
        it->thread.join();
        it = threads.erase(it);
      } else {
        ++it;
      }
    }
  }
};

template <>
void ServiceDeleter<DialogState>::operator()(DialogState* p) const {
  delete p;
}

namespace {

struct BoxLabels {
  DialogState* state = nullptr;
  int yes_id = IDOK, no_id = IDCANCEL;
  std::wstring yes, no;
  HHOOK hook = nullptr;
  HWND hwnd = nullptr;
};

thread_local BoxLabels* t_box = nullptr;

LRESULT CALLBACK cbt_hook(int code, WPARAM wparam, LPARAM lparam) {
  BoxLabels* box = t_box;
  if (box != nullptr && code == HCBT_ACTIVATE && box->hwnd == nullptr) {
    box->hwnd = reinterpret_cast<HWND>(wparam);
    if (!box->yes.empty()) SetDlgItemTextW(box->hwnd, box->yes_id, box->yes.c_str());
    if (!box->no.empty() && box->no_id != box->yes_id) SetDlgItemTextW(box->hwnd, box->no_id, box->no.c_str());
    std::lock_guard lock(box->state->m);
    if (box->state->closing) {
      PostMessageW(box->hwnd, WM_COMMAND, MAKEWPARAM(box->no_id, BN_CLICKED), 0);
    } else {
      box->state->open.push_back({box->hwnd, box->no_id});
    }
  }
  return CallNextHookEx(box != nullptr ? box->hook : nullptr, code, wparam, lparam);
}

UINT box_flags(const DialogRequest& request) {
  UINT flags = MB_SETFOREGROUND | MB_TOPMOST;
  if (request.level == "warning") {
    flags |= MB_ICONWARNING;
  } else if (request.level == "error") {
    flags |= MB_ICONERROR;
  } else {
    flags |= MB_ICONINFORMATION;
  }
  const UINT no_default = request.level == "warning" ? MB_DEFBUTTON2 : MB_DEFBUTTON1;
  switch (request.kind) {
    case DialogRequest::Kind::Ask:
      return flags | MB_YESNO | no_default;
    case DialogRequest::Kind::Confirm:
      return flags | MB_OKCANCEL | no_default;
    case DialogRequest::Kind::Message:
      return flags | MB_OK;
  }
  return flags | MB_OK;
}

// Runs on the dialog's own thread; answers whether yes or ok was chosen.
bool run_box(DialogState& state, const DialogRequest& request) {
  BoxLabels box;
  box.state = &state;
  switch (request.kind) {
    case DialogRequest::Kind::Ask:
      box.yes_id = IDYES;
      box.no_id = IDNO;
      break;
    case DialogRequest::Kind::Confirm:
      box.yes_id = IDOK;
      box.no_id = IDCANCEL;
      break;
    case DialogRequest::Kind::Message:
      box.yes_id = IDOK;
      box.no_id = IDOK;
      break;
  }
  box.yes = to_utf16(request.yes_label);
  box.no = to_utf16(request.no_label);
  t_box = &box;
  box.hook = SetWindowsHookExW(WH_CBT, cbt_hook, nullptr, GetCurrentThreadId());
  const std::wstring title = to_utf16(request.title);
  int answer = MessageBoxW(nullptr, to_utf16(request.message).c_str(), title.c_str(), box_flags(request));
  if (box.hook != nullptr) UnhookWindowsHookEx(box.hook);
  t_box = nullptr;
  {
    std::lock_guard lock(state.m);
    std::erase_if(state.open, [&](const OpenBox& b) { return b.hwnd == box.hwnd; });
  }
  if (answer == 0) warn("dialog: cannot show the dialog: " + error_text(GetLastError()));
  return answer == IDYES || answer == IDOK;
}

}  // namespace

void WinBackend::show_dialog(const DialogRequest& request, std::function<void(bool)> done) {
  if (!on_loop_thread()) {
    post([this, request, done = std::move(done)]() mutable { show_dialog(request, std::move(done)); });
    return;
  }
  if (!dialogs_) dialogs_.reset(new DialogState);
  DialogState& state = *dialogs_;
  state.join_finished();
  DialogThread& t = state.threads.emplace_back();
  t.thread = std::thread([this, &state, &t, request, done = std::move(done)]() mutable {
    bool yes = run_box(state, request);
    post([done = std::move(done), yes] {
      if (done) done(yes);
    });
    t.finished = true;
  });
}

}  // namespace kiln::platform::win
