// Terminal: the full-screen console screen of the program.
//
// Terminal::Open() takes over the process's terminal (standard input and
// output): the terminal shows an empty screen of its own and its input goes
// to raw mode, so that Ctrl-C arrives as a key event instead of ending the
// process. Ctrl-Break (Ctrl-\ on this platform) ends the process at once with
// status 2 from then on, without giving the terminal back.
//
// The widgets are plain values: the caller keeps them and hands them to
// Draw(), which clears the widget's whole area to blanks, draws its title and
// texts, and updates the terminal before it returns. Draw() may be called from
// any thread; requests are drawn one at a time, in the order they come.
// Widgets have no border: their texts start in their own top-left cell. In
// texts, tabs and other control characters take no column.
//
// From the opening, a thread of the terminal reads the keys and another posts
// a tick about once a second; both feed the terminal's EventLoop, which
// Loop() runs on the calling thread until StopLoop() is taken. Ticks that come
// while the loop does not run are handled once as soon as it runs.
//
// Destroying the Terminal closes it: the threads end and the previous screen
// and input mode come back. Only one Terminal may be open at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/event_loop.h"

namespace platform {

// Colours as the screen numbers them; every background is the default.
enum Color : int {
  kColorDefault = 0,
  kColorBlack = 1,
  kColorRed = 2,
  kColorGreen = 3,
  kColorYellow = 4,
  kColorBlue = 5,
  kColorMagenta = 6,
  kColorCyan = 7,
  kColorWhite = 8,
};

// The rectangle and title that every widget has. Columns and rows count from
// 0 at the top-left corner of the screen.
struct Widget {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  // Drawn on the widget's top row from its second column, cut to width - 2
  // columns; "" draws nothing.
  std::string title;
  int title_color = kColorGreen;
};

// A text whose lines (separated by "\n") go on the widget's rows.
struct Paragraph : Widget {
  std::string text;
  int text_color = kColorDefault;
};

// Lines, one a row.
struct List : Widget {
  std::vector<std::string> lines;
  int line_color = kColorDefault;
};

class Terminal {
 public:
  struct OpenResult;

  // Opens the screen; fails when standard input or output is not a terminal
  // or the terminal's type is unknown. For the whole process, and for good:
  // the character locale (LC_CTYPE) becomes the environment's, or C.UTF-8
  // where that is not UTF-8.
  static OpenResult Open();

  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // A text as wide as its room or wider shows all but the room's last column
  // and then an ellipsis (see FitToColumns); the room is the widget's width,
  // and the screen's edge cuts what lies beyond it.
  void Draw(const Paragraph& paragraph);
  void Draw(const List& list);

  // Binds `handler` to the events of `kind`; it runs on the thread of Loop().
  void Handle(EventKind kind, EventLoop::Handler handler);

  // Runs the event loop on the calling thread until a stop request is taken.
  void Loop();

  // Posts a stop request behind the events already waiting.
  void StopLoop();

 private:
  struct Impl;
  explicit Terminal(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct Terminal::OpenResult {
  std::unique_ptr<Terminal> terminal;  // set when err is empty
  Error err;
};

}  // namespace platform
