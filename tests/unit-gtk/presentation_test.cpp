// The presentation options' effect on a real X11 window (skipped without a display): the window
// holds the keyboard against another X client while the options ask for it, whenever it is
// viewable, and lets it go when they are reset.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "lockdown/kiosk/kiosk.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/platform.h"
#include "support/test_util.h"

// Last: Xlib's macros (None, Status, Bool) would clash with the headers above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace {

using namespace std::chrono_literals;

constexpr uint64_t EXAM = lockdown::kiosk::EXAM_PRESENTATION_OPTIONS;

// Runs the GLib loop until `done` holds or 10 s have passed; returns `done()`.
bool pump_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Runs the GLib loop for `span`: for the checks that something does not happen.
void pump_for(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(5ms);
  }
}

// Another X client: its keyboard grab on the root window fails while the window holds the
// keyboard (AlreadyGrabbed); a grab that succeeds is let go at once.
class OtherClient {
 public:
  OtherClient() : display_(XOpenDisplay(nullptr)) {}
  ~OtherClient() {
    if (display_) XCloseDisplay(display_);
  }
  explicit operator bool() const { return display_ != nullptr; }

  int try_grab() {
    int status = XGrabKeyboard(display_, DefaultRootWindow(display_), False, GrabModeAsync,
                               GrabModeAsync, CurrentTime);
    if (status == GrabSuccess) XUngrabKeyboard(display_, CurrentTime);
    XSync(display_, False);
    return status;
  }
  int grab() {
    int status = XGrabKeyboard(display_, DefaultRootWindow(display_), False, GrabModeAsync,
                               GrabModeAsync, CurrentTime);
    XSync(display_, False);
    return status;
  }
  void ungrab() {
    XUngrabKeyboard(display_, CurrentTime);
    XSync(display_, False);
  }
  void unmap(Window window) {
    XUnmapWindow(display_, window);
    XSync(display_, False);
  }
  void map(Window window) {
    XMapWindow(display_, window);
    XSync(display_, False);
  }

 private:
  Display* display_;
};

class Presentation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) GTEST_SKIP() << "not an X11 display";
    platform::gtk::install_presentation();
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 200, 100);
    view_ = gtk_label_new("view");
    gtk_container_add(GTK_CONTAINER(window_), view_);
    platform::set_presentation_window(reinterpret_cast<platform::WebView*>(view_));
    ASSERT_TRUE(other_);
  }
  void TearDown() override {
    if (window_) {
      platform::set_presentation_options(0);
      gtk_widget_destroy(window_);
      pump_for(50ms);
    }
    platform::set_presentation_hook({});
  }

  void show() {
    gtk_widget_show_all(window_);
    ASSERT_TRUE(pump_until([&] {
      GdkWindow* surface = gtk_widget_get_window(window_);
      return surface && gdk_window_is_viewable(surface);
    }));
  }
  Window xid() { return gdk_x11_window_get_xid(gtk_widget_get_window(window_)); }
  bool held_against_other() {
    return pump_until([&] { return other_.try_grab() == AlreadyGrabbed; });
  }
  bool free_for_other() {
    return pump_until([&] { return other_.try_grab() == GrabSuccess; });
  }

  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  OtherClient other_;
};

TEST_F(Presentation, OptionsSetBeforeTheWindowIsShownTakeEffectOnceItIsMapped) {
  platform::set_presentation_options(EXAM);
  pump_for(50ms);
  EXPECT_EQ(other_.try_grab(), GrabSuccess) << "nothing to hold before the window is shown";
  show();
  EXPECT_TRUE(held_against_other()) << "the shown window holds the keyboard";
  platform::set_presentation_options(0);
  EXPECT_EQ(other_.try_grab(), GrabSuccess) << "the reset lets the keyboard go at once";
}

TEST_F(Presentation, TheKeyboardIsTakenAgainWhenTheWindowIsMappedAgain) {
  show();
  platform::set_presentation_options(EXAM);
  ASSERT_TRUE(held_against_other());
  other_.unmap(xid());
  EXPECT_TRUE(free_for_other()) << "an unmapped window holds nothing";
  other_.map(xid());
  EXPECT_TRUE(held_against_other()) << "the mapped window takes the keyboard again";
}

TEST_F(Presentation, AKeyboardHeldByAnotherClientIsTakenOnceItIsFree) {
  show();
  testsupport::StderrCapture err;
  ASSERT_EQ(other_.grab(), GrabSuccess);
  platform::set_presentation_options(EXAM);
  pump_for(300ms);  // a few retries, all refused
  other_.ungrab();
  EXPECT_TRUE(held_against_other());
  const std::string text = err.text();
  const std::string line = "[kiosk] keyboard grab refused (already grabbed), trying again\n";
  EXPECT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find(line), text.rfind(line)) << "logged once, not at each retry";
}

TEST_F(Presentation, AGrabOfTheProcessOwnPopupIsWaitedOutThenTheKeyboardIsTakenAgain) {
  show();
  platform::set_presentation_options(EXAM);
  ASSERT_TRUE(held_against_other());
  // A popup of the page (a select's menu) grabs the seat, as GTK menus do.
  GtkWidget* popup = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_set_default_size(GTK_WINDOW(popup), 50, 50);
  bool popup_broken = false;
  g_signal_connect(popup, "grab-broken-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer flag) -> gboolean {
                     *static_cast<bool*>(flag) = true;
                     return FALSE;
                   }),
                   &popup_broken);
  gtk_widget_show_all(popup);
  ASSERT_TRUE(pump_until([&] {
    GdkWindow* surface = gtk_widget_get_window(popup);
    return surface && gdk_window_is_viewable(surface);
  }));
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  ASSERT_EQ(gdk_seat_grab(seat, gtk_widget_get_window(popup), GDK_SEAT_CAPABILITY_ALL, TRUE,
                          nullptr, nullptr, nullptr, nullptr),
            GDK_GRAB_SUCCESS);
  pump_for(400ms);  // several retry intervals
  EXPECT_FALSE(popup_broken) << "the window took the keyboard back from the popup";
  gdk_seat_ungrab(seat);
  gtk_widget_destroy(popup);
  EXPECT_TRUE(held_against_other()) << "the keyboard is taken again once the popup lets it go";
}

TEST_F(Presentation, ADestroyedWindowIsForgotten) {
  show();
  platform::set_presentation_options(EXAM);
  ASSERT_TRUE(held_against_other());
  gtk_widget_destroy(window_);
  window_ = nullptr;
  EXPECT_TRUE(free_for_other());
  platform::set_presentation_options(0);  // nothing left to release: no access to the old window
  platform::set_presentation_options(EXAM);
  pump_for(150ms);
  EXPECT_EQ(other_.try_grab(), GrabSuccess);
  platform::set_presentation_options(0);
}

}  // namespace
