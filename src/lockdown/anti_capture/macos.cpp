/*
 * Sets the native window's capture sharing type through the shell window's platform view handle.
 * On the main thread it applies the change directly; otherwise it hands the change to the app's
 * invoke, waits for it, and returns the job's status.
 */
#include "lockdown/anti_capture/macos.h"

#include <string>

#include "platform/platform.h"

namespace lockdown::anti_capture::macos {

shell::Status set_sharing(shell::Window& window, bool hidden) {
  auto handle = window.native_handle();
  if (!handle) return std::unexpected(handle.error());
  // Only a platform-view handle carries the window record; any other kind is refused.
  if (handle->kind != shell::NativeHandle::Kind::PlatformView)
    return std::unexpected(std::string("unsupported native window handle kind"));
  platform::WindowRecord* record = handle->view.window;
  if (record == nullptr) return std::unexpected(std::string("the view is not in a window"));
  const int type = hidden ? platform::SHARING_NONE : platform::SHARING_READ_ONLY;

  if (platform::is_main_thread()) {
    platform::set_sharing_type(*record, type);
    return {};
  }
  // The job keeps the window alive; a job dropped unrun closes the reply channel.
  auto reply = window.app().invoke([keep = window, record, type]() -> shell::Status {
    platform::set_sharing_type(*record, type);
    return {};
  });
  // An invoke failure is returned as its own error; otherwise the job's status is returned.
  if (!reply) return std::unexpected(reply.error());
  return *reply;
}

}  // namespace lockdown::anti_capture::macos
