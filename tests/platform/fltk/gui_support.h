// Helpers of the GUI tests: the display, widgets found by kind or label, and
// actions run from inside a modal loop.
#ifndef QB_TESTS_PLATFORM_FLTK_GUI_SUPPORT_H_
#define QB_TESTS_PLATFORM_FLTK_GUI_SUPPORT_H_

#include <FL/Fl.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Widget.H>
#include <FL/Fl_Window.H>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

// FLTK's opening of the display (declared here: its own header brings in
// Xlib's macros, which clash with the test framework's names).
void fl_open_display();

// Opens the X display; false (with a failure saying why) when there is none:
// the GUI tests run under xvfb-run (scripts/test.sh).
inline bool OpenTestDisplay() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    ADD_FAILURE() << "no X display: run the gui tests under xvfb-run (scripts/test.sh)";
    return false;
  }
  fl_open_display();
  return true;
}

// Every widget under |root| (itself included) that is a W.
template <class W>
std::vector<W*> FindAll(Fl_Widget* root) {
  std::vector<W*> found;
  if (auto* w = dynamic_cast<W*>(root)) found.push_back(w);
  if (Fl_Group* group = root->as_group()) {
    for (int i = 0; i < group->children(); ++i) {
      const std::vector<W*> inner = FindAll<W>(group->child(i));
      found.insert(found.end(), inner.begin(), inner.end());
    }
  }
  return found;
}

// The first widget under |root| whose label is |label|, or null.
inline Fl_Widget* FindLabel(Fl_Widget* root, const char* label) {
  for (Fl_Widget* w : FindAll<Fl_Widget>(root)) {
    if (w->label() != nullptr && std::strcmp(w->label(), label) == 0) return w;
  }
  return nullptr;
}

// Runs each step, in order, |delay| seconds apart, from FLTK's loop (so
// inside whatever modal loop is waiting then). A step waits until a modal
// window shows (on a loaded machine a dialog may take longer than |delay| to
// come up, and a step that found none would leave it open for ever). The
// steps must outlive the run.
class ScriptedSteps {
 public:
  explicit ScriptedSteps(std::vector<std::function<void()>> steps, double delay = 0.15)
      : steps_(std::move(steps)), delay_(delay) {
    Fl::add_timeout(delay_, &ScriptedSteps::Tick, this);
  }
  ~ScriptedSteps() { Fl::remove_timeout(&ScriptedSteps::Tick, this); }
  bool Done() const { return next_ >= steps_.size(); }

 private:
  static void Tick(void* self) {
    auto* s = static_cast<ScriptedSteps*>(self);
    if (s->Done()) return;
    if (Fl::modal() == nullptr) return Fl::repeat_timeout(kModalPoll, &ScriptedSteps::Tick, self);
    s->steps_[s->next_++]();
    if (!s->Done()) Fl::repeat_timeout(s->delay_, &ScriptedSteps::Tick, self);
  }
  static constexpr double kModalPoll = 0.02;
  std::vector<std::function<void()>> steps_;
  double delay_;
  size_t next_ = 0;
};

#endif  // QB_TESTS_PLATFORM_FLTK_GUI_SUPPORT_H_
