// The screen over ncursesw. ncurses is not thread-safe, so every call into it
// is made under one mutex; keys are read from the input descriptor directly
// (never through ncurses), which lets the input thread run beside drawing.
#include <curses.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <termcap.h>
#include <unistd.h>
#include <wchar.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/descriptor.h"
#include "platform/terminal.h"
#include "platform/unicode.h"

namespace platform {
namespace {

constexpr unsigned char kCtrlC = 0x03;
// Ctrl-\ : the key this platform gives for Ctrl-Break.
constexpr unsigned char kCtrlBreak = 0x1C;
constexpr auto kTickPeriod = std::chrono::seconds(1);

Error OpenError(const std::string& why) { return Error("cannot open the console: " + why); }

// The texts on the screen are UTF-8; a terminal under a locale without it
// would show the ellipsis as several odd columns.
void UseUtf8Characters() {
  setlocale(LC_CTYPE, "");
  if (strcmp(nl_langinfo(CODESET), "UTF-8") != 0) setlocale(LC_CTYPE, "C.UTF-8");
}

std::wstring Widen(const std::string& utf8) {
  std::wstring out;
  mbstate_t state = {};
  const char* at = utf8.data();
  const char* end = at + utf8.size();
  while (at < end) {
    wchar_t wc = 0;
    size_t n = mbrtowc(&wc, at, static_cast<size_t>(end - at), &state);
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
      wc = L'?';
      n = 1;
      state = {};
    } else if (n == 0) {
      n = 1;
    }
    out += wc;
    at += n;
  }
  return out;
}

}  // namespace

struct Terminal::Impl {
  SCREEN* screen = nullptr;
  bool colors = false;
  int input_fd = 0;
  // A pipe written once at closing to end the input thread.
  Descriptor wake_read;
  Descriptor wake_write;

  std::mutex draw_mutex;  // guards every ncurses call
  EventLoop loop;

  std::mutex timer_mutex;
  std::condition_variable timer_cv;
  bool stopping = false;

  std::thread input_thread;
  std::thread timer_thread;

  void ReadKeys();
  void PostTicks();
  void DrawRows(const Widget& widget, const std::vector<std::string>& rows, int color);
  void PutText(int row, int col, int right_edge, const std::string& text, int color);
  void SetColor(int color);
};

void Terminal::Impl::ReadKeys() {
  struct pollfd fds[2] = {{input_fd, POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    unsigned char keys[64];
    ssize_t n = read(input_fd, keys, sizeof keys);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;  // the terminal is gone: no more keys
    for (ssize_t i = 0; i < n; ++i) {
      if (keys[i] == kCtrlBreak) _exit(2);
      if (keys[i] == kCtrlC) loop.Post({EventKind::kCtrlC});
    }
  }
}

void Terminal::Impl::PostTicks() {
  auto next = std::chrono::steady_clock::now() + kTickPeriod;
  std::unique_lock<std::mutex> lock(timer_mutex);
  while (!timer_cv.wait_until(lock, next, [this] { return stopping; })) {
    loop.Post({EventKind::kTimer});
    next += kTickPeriod;
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + kTickPeriod;
  }
}

void Terminal::Impl::SetColor(int color) {
  if (!colors || color <= kColorDefault || color > kColorWhite) {
    attrset(A_NORMAL);
  } else {
    attrset(COLOR_PAIR(color));
  }
}

// Writes `text` from (row, col), cut at the screen's edge and at `right_edge`.
void Terminal::Impl::PutText(int row, int col, int right_edge, const std::string& text, int color) {
  if (row < 0 || row >= LINES || col < 0) return;
  int limit = std::min(right_edge, COLS);
  std::wstring wide = Widen(text);
  int used = 0;
  size_t count = 0;
  for (; count < wide.size(); ++count) {
    int w = wcwidth(wide[count]);
    if (w < 0) w = 1;
    if (col + used + w > limit) break;
    used += w;
  }
  if (count == 0) return;
  SetColor(color);
  mvaddnwstr(row, col, wide.c_str(), static_cast<int>(count));
  attrset(A_NORMAL);
}

void Terminal::Impl::DrawRows(const Widget& widget, const std::vector<std::string>& rows,
                              int color) {
  std::lock_guard<std::mutex> lock(draw_mutex);
  int left = std::max(widget.x, 0);
  int right = std::min(widget.x + widget.width, COLS);
  int top = std::max(widget.y, 0);
  int bottom = std::min(widget.y + widget.height, LINES);
  attrset(A_NORMAL);
  if (right > left) {
    for (int row = top; row < bottom; ++row) mvhline(row, left, ' ', right - left);
  }
  int right_edge = widget.x + widget.width;
  if (!widget.title.empty() && widget.height > 0) {
    PutText(widget.y, widget.x + 1, right_edge, FitToColumns(widget.title, widget.width - 2),
            widget.title_color);
  }
  for (size_t i = 0; i < rows.size() && static_cast<int>(i) < widget.height; ++i) {
    PutText(widget.y + static_cast<int>(i), widget.x, right_edge,
            FitToColumns(rows[i], widget.width), color);
  }
  refresh();
}

Terminal::OpenResult Terminal::Open() {
  if (!isatty(STDIN_FILENO)) return {nullptr, OpenError("standard input is not a terminal")};
  if (!isatty(STDOUT_FILENO)) return {nullptr, OpenError("standard output is not a terminal")};
  const char* type = getenv("TERM");
  if (type == nullptr || *type == '\0') return {nullptr, OpenError("TERM is not set")};

  // Looked up first on its own: a failed newterm() leaves memory behind.
  char entry[2048];
  if (tgetent(entry, type) != 1) {
    return {nullptr, OpenError("unknown terminal type \"" + std::string(type) + "\"")};
  }
  // The screen puts every text at its row and column; a terminal that cannot
  // move its cursor there ("dumb", a printer) would show one garbled line.
  char capability[2048];
  char* area = capability;
  if (tgetstr("cm", &area) == nullptr) {
    return {nullptr,
            OpenError("terminal type \"" + std::string(type) + "\" cannot move the cursor")};
  }

  auto impl = std::make_unique<Impl>();
  int wake[2];
  if (pipe2(wake, O_CLOEXEC) != 0) return {nullptr, OsError("pipe", "", errno)};
  impl->wake_read = Descriptor(wake[0]);
  impl->wake_write = Descriptor(wake[1]);
  UseUtf8Characters();
  impl->screen = newterm(nullptr, stdout, stdin);
  if (impl->screen == nullptr) {
    return {nullptr, OpenError("unknown terminal type \"" + std::string(type) + "\"")};
  }
  set_term(impl->screen);
  raw();  // Ctrl-C and Ctrl-\ become bytes of input, not signals
  noecho();
  nonl();
  typeahead(-1);  // keys waiting must not hold back drawing
  curs_set(0);
  leaveok(stdscr, TRUE);
  if (has_colors() && start_color() == OK) {
    impl->colors = true;
    short background = use_default_colors() == OK ? -1 : COLOR_BLACK;
    for (short color = kColorBlack; color <= kColorWhite; ++color) {
      init_pair(color, static_cast<short>(color - 1), background);
    }
  }
  clear();
  refresh();

  Impl* state = impl.get();
  state->input_thread = std::thread([state] { state->ReadKeys(); });
  state->timer_thread = std::thread([state] { state->PostTicks(); });
  return {std::unique_ptr<Terminal>(new Terminal(std::move(impl))), Error()};
}

Terminal::Terminal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Terminal::~Terminal() {
  {
    std::lock_guard<std::mutex> lock(impl_->timer_mutex);
    impl_->stopping = true;
  }
  impl_->timer_cv.notify_all();
  char byte = 0;
  ssize_t ignored = write(impl_->wake_write.get(), &byte, 1);
  (void)ignored;
  impl_->input_thread.join();
  impl_->timer_thread.join();
  {
    std::lock_guard<std::mutex> lock(impl_->draw_mutex);
    endwin();
    delscreen(impl_->screen);
  }
}

void Terminal::Draw(const Paragraph& paragraph) {
  std::vector<std::string> rows;
  size_t start = 0;
  for (;;) {
    size_t end = paragraph.text.find('\n', start);
    rows.push_back(paragraph.text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  impl_->DrawRows(paragraph, rows, paragraph.text_color);
}

void Terminal::Draw(const List& list) { impl_->DrawRows(list, list.lines, list.line_color); }

void Terminal::Handle(EventKind kind, EventLoop::Handler handler) {
  impl_->loop.Handle(kind, std::move(handler));
}

void Terminal::Loop() { impl_->loop.Run(); }

void Terminal::StopLoop() { impl_->loop.Stop(); }

}  // namespace platform
