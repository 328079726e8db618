// A client on the mock runtime for the unit tests: window "main" at the exam platform's address,
// its page listening to the given events. The UI thread is the thread that creates it.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "shell/mock/mock.h"

namespace testsupport {

struct MockPage {
  std::shared_ptr<shell::mock::MockBackend> backend = std::make_shared<shell::mock::MockBackend>();
  std::optional<shell::App> app;
  shell::AppHandle handle;

  explicit MockPage(std::initializer_list<std::string_view> events) {
    shell::Builder builder(backend);
    builder.setup([](shell::AppHandle& a) -> shell::Status {
      shell::WindowConfig config;
      config.label = "main";
      config.url = "https://exam.corvane.example/";
      auto w = a.create_window(config);
      if (!w) return std::unexpected(w.error());
      return {};
    });
    app.emplace(std::move(*builder.build()));
    app->start([](shell::AppHandle&, const shell::RunEvent&) {});
    handle = app->handle();
    unsigned id = 1;
    for (std::string_view event : events)
      EXPECT_TRUE(backend->call("main", "vx.event.listen",
                                shell::Json{{"event", event}, {"handler", id++}}));
  }

  // Ends the event loop: the jobs still queued go, and later posts are refused. A queued event
  // owns the application, which owns the queue; a task that outlives the page may post more.
  ~MockPage() {
    if (app) app->handle().exit(0);
  }
  MockPage(const MockPage&) = delete;
  MockPage& operator=(const MockPage&) = delete;

  // What the page got so far, in order: {"event", "payload", "ids"} each.
  std::vector<shell::Json> delivered() const { return backend->window("main")->delivered(); }
};

}  // namespace testsupport
