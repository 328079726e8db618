/*
 * Exercises the shell runtime on a mock backend: page calls routed through the command handler and
 * its access rules, event delivery tied to a window's current document, the size and depth limits
 * on page messages, the UI-thread rules for window operations and invokes, the opener's gate,
 * refused printing, and the reload schedule for ended web processes. Most tests use the ShellTest
 * fixture, which starts an app with windows "main" and "other" and records each handler call and
 * each run event. The backend's call, post, pump and advance calls drive page messages, queued
 * jobs and the clock, so each test can check exactly when and in what order work happens.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "shell/core.h"
#include "shell/mock/mock.h"
#include "shell/shell.h"
#include "support/test_util.h"

namespace {

using shell::Json;
using shell::mock::MockBackend;
using shell::mock::MockWindow;

// An app on the mock runtime with window "main" and a command handler that knows "echo" and
// "fail".
class ShellTest : public ::testing::Test {
 protected:
  // Builds and starts a fresh app for each test. A failed build aborts the test through
  // ASSERT_TRUE before `app` is set.
  void SetUp() override {
    backend = std::make_shared<MockBackend>();
    shell::Builder builder(backend);
    // Each call is recorded as "command@origin url" before dispatch, so an unknown command still
    // shows up in `calls`. Returning false leaves the answer to the shell, which reports "Command
    // X not found".
    builder.commands([this](shell::AppHandle&, shell::Invoke& call) {
      calls.push_back(call.command + "@" + call.origin.url);
      if (call.command == "echo") {
        // std::get throws std::bad_variant_access if the payload holds anything other than Json.
        call.responder.resolve(std::get<Json>(call.payload));
        return true;
      }
      if (call.command == "fail") {
        call.responder.reject("boom");
        return true;
      }
      if (call.command == "later") {  // settled by a thread of its own, after the handler
        // The responder and payload are captured by value, so the detached thread never touches
        // `call` after the handler has returned true.
        std::thread([r = call.responder, payload = call.payload] {
          r.resolve(std::get<Json>(payload));
        }).detach();
        return true;
      }
      return false;
    });
    // Runs inside start(). The first window that cannot be created ends setup with its error, and
    // start then throws (see ShellSetup below).
    builder.setup([](shell::AppHandle& app) -> shell::Status {
      shell::WindowConfig main{.label = "main", .url = "https://exam.test/"};
      shell::WindowConfig other{.label = "other", .url = "https://exam.test/"};
      if (auto w = app.create_window(main); !w) return std::unexpected(w.error());
      if (auto w = app.create_window(other); !w) return std::unexpected(w.error());
      return {};
    });
    // App is held in an optional because it only exists once build() has succeeded; the value is
    // moved out of the result.
    auto built = builder.build();
    ASSERT_TRUE(built);
    app.emplace(std::move(*built));
    // start() runs setup and reports Ready before it returns. The callback keeps only each event's
    // name.
    app->start(
        [this](shell::AppHandle&, const shell::RunEvent& e) { run_events.emplace_back(e.name()); });
  }

  // Shared with the Builder; tests use it to play the page, the UI loop and the clock.
  std::shared_ptr<MockBackend> backend;
  std::optional<shell::App> app;
  // One "command@origin" entry per handler invocation, in order.
  std::vector<std::string> calls;
  std::vector<std::string> run_events;
};

// Each case sends a call as the page would and compares the settled answer with the expected JSON
// text or error text.
TEST_F(ShellTest, PageCallsReachTheHandlerAndSettle) {
  struct Case {
    std::string window, command;
    Json args;
    bool ok;
    std::string expected;  // result JSON or error text
  };
  // The second case's text holds quotes and a closing script tag, and the dumped result must still
  // match it character for character. "vx.window.nope" is answered "not found" without reaching
  // the handler, and "echo" from "other" is refused by the access rules.
  const std::vector<Case> cases = {
      {"main", "echo", Json{{"a", 1}}, true, R"({"a":1})"},
      {"main", "echo", Json{{"s", "</script>\");alert(1);//"}}, true,
       R"({"s":"</script>\");alert(1);//"})"},
      {"main", "fail", Json::object(), false, "boom"},
      {"main", "nope", Json::object(), false, "Command nope not found"},
      {"main", "vx.window.nope", Json::object(), false, "Command vx.window.nope not found"},
      {"other", "echo", Json::object(), false, "Command echo not allowed by ACL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window + " " + c.command);
    auto result = backend->call(c.window, c.command, c.args);
    // The streamed text shows the dumped result or the error when the ok flag does not match.
    ASSERT_EQ(result.has_value(), c.ok) << (result ? result->dump() : result.error());
    // Comparing dump() text checks the exact key order and escaping, not only JSON equality.
    EXPECT_EQ(c.ok ? result->dump() : result.error(), c.expected);
  }
  // Refused calls never reach the handler; unknown ones do.
  EXPECT_EQ(calls,
            (std::vector<std::string>{"echo@https://exam.test/", "echo@https://exam.test/",
                                      "fail@https://exam.test/", "nope@https://exam.test/"}));
}

// A handler may give the responder to another thread: the page gets the answer settled there.
TEST_F(ShellTest, ACallSettledOnAnotherThreadReachesThePage) {
  // value() throws if the call failed, which fails the test. Two calls in a row check that each
  // one gets its own thread's answer.
  EXPECT_EQ(backend->call("main", "later", Json{{"n", 1}}).value(), (Json{{"n", 1}}));
  EXPECT_EQ(backend->call("main", "later", Json{{"n", 2}}).value(), (Json{{"n", 2}}));
}

// Ready was already recorded by start() in SetUp. request_exit delivers ExitRequested and then
// Exit before it returns, and the quit code ends up 0.
TEST_F(ShellTest, ReadyFollowsSetupAndQuitEndsWithExit) {
  EXPECT_EQ(run_events, (std::vector<std::string>{"Ready"}));
  backend->request_exit();
  EXPECT_EQ(run_events, (std::vector<std::string>{"Ready", "ExitRequested", "Exit"}));
  EXPECT_EQ(backend->quit_code(), 0);
}

// Two listeners for "x" in "main" get one delivery that carries both handler ids, in the order
// they were added. An event with no listener, or a window with none, gets nothing.
TEST_F(ShellTest, EventsReachOnlyListenersOfTheCurrentDocument) {
  // The page names its callback with "handler" here and with "eventId" when it unlistens.
  ASSERT_TRUE(backend->call("main", "vx.event.listen", Json{{"event", "x"}, {"handler", 7}}));
  ASSERT_TRUE(backend->call("main", "vx.event.listen", Json{{"event", "x"}, {"handler", 9}}));
  auto handle = app->handle();
  ASSERT_TRUE(handle.emit("x", Json{{"n", 1}}));
  ASSERT_TRUE(handle.emit("y", nullptr));  // nobody listens: nothing delivered

  auto delivered = backend->window("main")->delivered();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0]["event"], "x");
  EXPECT_EQ(delivered[0]["payload"], (Json{{"n", 1}}));
  EXPECT_EQ(delivered[0]["ids"], (Json{7, 9}));
  EXPECT_TRUE(backend->window("other")->delivered().empty());

  // After 7 is removed, an emit from the page itself reaches only listener 9.
  ASSERT_TRUE(backend->call("main", "vx.event.unlisten", Json{{"event", "x"}, {"eventId", 7}}));
  ASSERT_TRUE(backend->call("main", "vx.event.emit", Json{{"event", "x"}, {"payload", 2}}));
  ASSERT_EQ(backend->window("main")->delivered().size(), 2u);
  EXPECT_EQ(backend->window("main")->delivered()[1]["ids"], (Json{9}));

  // Loading a new document drops the old document's listeners, so this emit adds no delivery and
  // the count stays at 2.
  backend->window("main")->load("https://exam.test/next");
  ASSERT_TRUE(handle.emit("x", 3));
  EXPECT_EQ(backend->window("main")->delivered().size(), 2u);
}

// Messages are posted as raw page text so a message can name a document that is no longer shown.
TEST_F(ShellTest, CallsOfADocumentNoLongerCurrentAreRefused) {
  MockWindow& main = *backend->window("main");
  // The hello answer is the document id, which must match the window's current document.
  auto first = backend->post("main", R"({"hello":"https://exam.test/"})");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, Json(main.document()));

  // The window moves on while the first document's messages are still on their way.
  main.load("https://exam.test/next");
  // `args` is itself JSON text inside the message, so the object is dumped twice.
  const std::string late_listen = Json{{"doc", *first},
                                       {"cmd", "vx.event.listen"},
                                       {"args", Json{{"event", "x"}, {"handler", 1}}.dump()}}
                                      .dump();
  auto refused = backend->post("main", late_listen);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Command vx.event.listen not allowed from a document that is no longer current");
  // The same hello that was accepted before is refused once the window shows /next.
  auto stale_hello = backend->post("main", R"({"hello":"https://exam.test/"})");
  ASSERT_FALSE(stale_hello);
  EXPECT_EQ(stale_hello.error(), "the calling document is no longer current");
  // A doc of 0 is refused as well.
  EXPECT_FALSE(backend->post("main", Json{{"doc", 0}, {"cmd", "echo"}}.dump()));

  // The late listener was not added to the current document; its own calls go on.
  ASSERT_TRUE(app->handle().emit("x", 1));
  EXPECT_TRUE(main.delivered().empty());
  EXPECT_TRUE(backend->call("main", "echo", Json{{"a", 1}}));
  EXPECT_EQ(calls.back(), "echo@https://exam.test/next");
}

TEST_F(ShellTest, MalformedMessagesAreRejectedAndDeepOnesRefusedBeforeAnyWalk) {
  // nested(3) gives "[[[]]]": `depth` levels of arrays.
  const auto nested = [](size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // Puts `payload` into the emit's arguments object and quotes that text into the `args` string
  // with Json(...).dump().
  const auto emit = [](const std::string& payload) {
    return R"({"doc":1,"cmd":"vx.event.emit","args":)" +
           Json(R"({"event":"x","payload":)" + payload + "}").dump() + "}";
  };
  // Checked with starts_with, because errors may carry extra detail after this prefix.
  const std::string too_deep = "invalid page call: nested deeper than 512 levels";
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // The arguments object counts as one level. nested(511) plus the object is 512 levels and is
  // accepted; nested(512) is 513 levels and is refused. The 100000 and 1000000 cases get the same
  // error, and the last one is refused through `args` before the command is looked at.
  const std::vector<Case> cases = {
      {emit(nested(511)), ""},
      {emit(nested(512)), too_deep},  // 512 levels inside the arguments object
      {emit(nested(100000)), too_deep},
      {R"({"doc":1,"cmd":"vx.window.close","args":")" + nested(1000000) + R"("})", too_deep},
      {"{", "invalid page call: parse error"},
      {R"({"doc":1,"cmd":"echo","args":"{"s":"\ud800"}"})", "invalid page call: parse error"},
      {"[1]", "invalid page call: not an object"},
      {R"({"cmd":"echo"})", "invalid page call: `doc` must be a whole number"},
      {R"({"doc":1,"cmd":7})", "invalid page call: `cmd` must be a string"},
      {R"({"doc":1,"cmd":"echo","args":{}})", "invalid page call: `args` must be JSON text"},
      {R"({"doc":1,"cmd":"echo","raw":1,"args":"[]"})",
       "invalid page call: `raw` must be a boolean"},
      {R"({"doc":1,"cmd":"echo","raw":true,"args":"[1,256]"})",
       "invalid page call: raw `args` must be an array of bytes"},
      {R"({"hello":5})", "invalid page call: `hello` must be a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto reply = backend->post("main", c.text);
    // An empty error marks the one message expected to go through.
    if (c.error.empty()) {
      EXPECT_TRUE(reply) << reply.error();
    } else {
      ASSERT_FALSE(reply);
      EXPECT_TRUE(reply.error().starts_with(c.error)) << reply.error();
    }
  }
  // The one accepted emission reached no listener, and nothing else reached the handler.
  EXPECT_TRUE(calls.empty());
}

// read_page_json checks the page's text directly. A duplicated key keeps its last value, 512
// levels pass and 513 fail.
TEST(PageJson, ReadsWithinItsBounds) {
  EXPECT_EQ(*shell::read_page_json(R"({"a":[1,2.5,"é",null,true]})"),
            (Json{{"a", {1, 2.5, "é", nullptr, true}}}));
  EXPECT_EQ(shell::read_page_json(R"({"a":1,"a":2})")->at("a"), 2);  // the last value counts
  EXPECT_TRUE(shell::read_page_json(std::string(512, '[') + std::string(512, ']')));
  EXPECT_EQ(shell::read_page_json(std::string(513, '[')).error(), "nested deeper than 512 levels");
  // Two quotes plus kMaxPageMessageBytes-1 letters is one byte over the limit. After erase(1, 1)
  // the text is exactly the limit and is accepted, so the limit is inclusive.
  std::string big = "\"" + std::string(shell::kMaxPageMessageBytes - 1, 'a') + "\"";
  EXPECT_EQ(shell::read_page_json(big).error(), "larger than 16777216 bytes");
  big.erase(1, 1);
  EXPECT_TRUE(shell::read_page_json(big));
  // Empty text, a trailing comma, a lone surrogate, a byte that is not valid UTF-8, NaN and two
  // top-level values are all parse errors that report a position.
  for (std::string_view bad : {"", "[1,]", "\"\\ud800\"", "\"\xff\"", "NaN", "1 2"}) {
    SCOPED_TRACE(bad);
    auto read = shell::read_page_json(bad);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().starts_with("parse error at ")) << read.error();
  }
}

// A setter called off the UI thread is queued and returns success at once. It only takes effect
// when the UI loop is pumped.
TEST_F(ShellTest, WindowOperationsFromAWorkerArePostedWithoutWaiting) {
  auto window = app->handle().get_window("main");
  ASSERT_TRUE(window);
  backend->clear_operations();
  std::atomic<bool> done{false};
  shell::Status status;
  std::thread worker([&] {
    status = window->set_fullscreen(true);
    done = true;
  });
  worker.join();  // returned before the UI thread ran anything
  EXPECT_TRUE(done);
  EXPECT_TRUE(status);
  // No operation is recorded yet, which shows the setter has not run.
  EXPECT_TRUE(backend->operations().empty());
  backend->pump();
  EXPECT_EQ(backend->operations(), (std::vector<std::string>{"main: set_fullscreen(true)"}));
  EXPECT_TRUE(backend->window("main")->state().fullscreen);
}

// A query needs its answer, so the worker blocks until the UI thread runs it. pump_until keeps
// pumping until the flag is set and fails the test if it returns false.
TEST_F(ShellTest, QueriesFromAWorkerWaitForTheUiThread) {
  auto window = app->handle().get_window("main");
  std::optional<shell::Result<bool>> answer;
  std::atomic<bool> answered{false};
  std::thread worker([&] {
    answer = window->is_fullscreen();
    answered = true;
  });
  ASSERT_TRUE(backend->pump_until([&] { return answered.load(); }));
  worker.join();
  ASSERT_TRUE(*answer);
  // Nothing set fullscreen, so the answer is false.
  EXPECT_FALSE(**answer);
}

// A worker's invoke blocks on its reply. reply starts at 0, so the test can see that it was
// replaced by an error.
TEST_F(ShellTest, InvokeOfADroppedJobReportsAClosedChannel) {
  auto handle = app->handle();
  shell::Result<int> reply = 0;
  std::thread worker([&] { reply = handle.invoke([] { return 5; }); });
  // The job is queued, then the loop ends and drops it unrun.
  for (int i = 0; i < 500 && backend->pending_jobs() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(backend->pending_jobs(), 1u);
  // exit drops the queued job without running it, which wakes the worker with a closed-channel
  // error.
  handle.exit(0);
  worker.join();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "receiving on a closed channel");
}

// With the UI loop pumping, the 30 s bound is not reached and the job's return value comes back.
TEST_F(ShellTest, BoundedInvokeCarriesATimelyReply) {
  auto handle = app->handle();
  std::optional<shell::Result<int>> reply;
  std::atomic<bool> answered{false};
  std::thread worker([&] {
    reply = handle.invoke_for([] { return 5; }, std::chrono::seconds(30));
    answered = true;
  });
  ASSERT_TRUE(backend->pump_until([&] { return answered.load(); }));
  worker.join();
  ASSERT_TRUE(*reply);
  EXPECT_EQ(**reply, 5);
}

// On the UI thread itself the job cannot run during the wait: the wait runs out, and the job
// that runs later answers nobody.
TEST_F(ShellTest, BoundedInvokeRunsOutItsTimeAndDiscardsTheLateReply) {
  // The test thread is the UI thread, so nothing runs the job during the 50 ms wait.
  auto handle = app->handle();
  std::atomic<int> runs{0};
  auto reply = handle.invoke_for([&] { return ++runs; }, std::chrono::milliseconds(50));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "no reply in time");
  EXPECT_EQ(runs.load(), 0);
  // The job is still queued. One pump runs exactly that job, and its result is thrown away.
  EXPECT_EQ(backend->pump(), 1u);
  EXPECT_EQ(runs.load(), 1);
}

// Dropping the job must end a 30 s wait straight away with the closed-channel error, not with a
// timeout.
TEST_F(ShellTest, BoundedInvokeOfADroppedJobEndsTheWaitAtOnce) {
  auto handle = app->handle();
  shell::Result<int> reply = 0;
  std::thread worker(
      [&] { reply = handle.invoke_for([] { return 5; }, std::chrono::seconds(30)); });
  for (int i = 0; i < 500 && backend->pending_jobs() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(backend->pending_jobs(), 1u);
  handle.exit(0);
  worker.join();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "receiving on a closed channel") << "the wait ran out its time";
}

// Debug builds end the process when a one-sided entry point is reached from the wrong thread: an
// invoke on the UI thread would wait for itself for ever, a page call delivered off the UI thread
// would race the window's listeners.
TEST_F(ShellTest, ThreadingContractIsCheckedWhereItIsOneSided) {
#ifdef NDEBUG
  GTEST_SKIP() << "release builds compile the checks out";
#endif
  // "threadsafe" runs each death statement in a fresh process, which gtest advises when threads
  // exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto handle = app->handle();
  // The test thread is the UI thread, so an invoke here must end the process.
  EXPECT_DEATH((void)handle.invoke([] { return 1; }),
               "threading contract broken: invoke runs on threads other than the UI thread only");
  EXPECT_DEATH(
      {
        std::thread worker([&] {
          // A page message delivered from a worker must end the process too.
          backend->window("main")->sink().page_message(R"({"doc":1,"cmd":"echo","args":"{}"})",
                                                       shell::Responder());
        });
        worker.join();
      },
      "threading contract broken: page_message runs on the UI thread only");
  // From their own threads both are fine.
  std::thread worker([&] { EXPECT_EQ(handle.invoke([] { return 1; }).value_or(0), 1); });
  while (backend->pump() == 0) std::this_thread::yield();
  worker.join();
  // A page call on the UI thread is allowed.
  EXPECT_TRUE(backend->call("main", "echo", Json{{"a", 1}}));
}

// The step gets the native web view (none on the mock runtime) on the UI thread: at once there,
// posted from a worker.
TEST_F(ShellTest, WebViewStepRunsOnTheUiThread) {
  // The mock has no native web view, so the step receives nullptr.
  shell::Window window = *app->handle().get_window("main");
  const auto ui = std::this_thread::get_id();
  std::vector<std::thread::id> ran;
  auto step = [&](platform::WebView* view) {
    EXPECT_EQ(view, nullptr);
    ran.push_back(std::this_thread::get_id());
  };
  // On the UI thread the step runs before with_webview returns.
  ASSERT_TRUE(window.with_webview(step));
  EXPECT_EQ(ran, std::vector{ui});
  // From a worker the step is queued, so only one run is recorded until pump runs it, again on the
  // UI thread.
  std::thread worker([&] { ASSERT_TRUE(window.with_webview(step)); });
  worker.join();
  EXPECT_EQ(ran.size(), 1u);
  EXPECT_EQ(backend->pump(), 1u);
  EXPECT_EQ(ran, (std::vector{ui, ui}));
}

// The backend is told to make set_fullscreen fail. Called on the UI thread, the setter reports
// that error text unchanged and at once.
TEST_F(ShellTest, FailedSetterReportsTheShellError) {
  backend->fail("set_fullscreen", "no screen", 1);
  auto window = app->handle().get_window("main");
  auto first = window->set_fullscreen(true);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "no screen");
  // The repeated call succeeds.
  EXPECT_TRUE(window->set_fullscreen(true));
}

// window_event returns true for "other", whose listener calls prevent_close on CloseRequested, and
// false for "main", which has no listener.
TEST_F(ShellTest, ClosePreventionAndDestroyedWindows) {
  auto window = app->handle().get_window("other");
  window->on_window_event([](shell::Window&, shell::WindowEvent& e) {
    if (e.kind == shell::WindowEventKind::CloseRequested) e.prevent_close();
  });
  EXPECT_TRUE(backend->window_event("other", {shell::WindowEventKind::CloseRequested}));
  EXPECT_FALSE(backend->window_event("main", {shell::WindowEventKind::CloseRequested}));

  // After Destroyed, the label no longer resolves, and a Window obtained earlier fails its
  // operations.
  backend->window_event("other", {shell::WindowEventKind::Destroyed});
  EXPECT_FALSE(app->handle().get_window("other"));
  EXPECT_FALSE(window->set_focus());
  // A late reply for a window that is gone does nothing.
  EXPECT_TRUE(app->handle().emit("x", 1));
}

// mailto: addresses are in the opener's scope, file: addresses are refused with the address in the
// message, and only handed-over addresses reach opened_urls.
TEST_F(ShellTest, OpenerHonoursItsScope) {
  EXPECT_TRUE(backend->call("main", "vx.opener.open_url", Json{{"url", "mailto:a@b.c"}}));
  auto refused = backend->call("main", "vx.opener.open_url", Json{{"url", "file:///etc/passwd"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Not allowed to open url file:///etc/passwd");
  EXPECT_EQ(backend->opened_urls(), (std::vector<std::string>{"mailto:a@b.c"}));
}

// Builds and starts `builder`'s application with window "main"; none when it cannot be built.
std::optional<shell::App> start_with_main_window(shell::Builder& builder) {
  // Only "main" is created; a creation error ends setup with that error.
  builder.setup([](shell::AppHandle& app) -> shell::Status {
    if (auto w = app.create_window({.label = "main", .url = "https://exam.test/"}); !w)
      return std::unexpected(w.error());
    return {};
  });
  auto app = builder.build();
  if (!app) return std::nullopt;
  // The run callback ignores every event.
  app->start([](shell::AppHandle&, const shell::RunEvent&) {});
  return std::move(*app);
}

// The opener's gate stands before every hand-over: the page's call and the native one. This gate
// refuses web addresses while `closed` is set.
TEST(ShellOpener, TheGateDecidesEveryHandOver) {
  // The gate records every address it is asked about. While `closed` is set it refuses any address
  // that begins with "http", which covers https as well.
  auto backend = std::make_shared<MockBackend>();
  bool closed = false;
  std::vector<std::string> asked;
  shell::Builder builder(backend);
  builder.external_opener([&](std::string_view url) -> shell::Status {
    asked.emplace_back(url);
    if (closed && url.starts_with("http")) return std::unexpected(std::string("gate closed"));
    return {};
  });
  auto app = start_with_main_window(builder);
  ASSERT_TRUE(app);

  struct Case {
    bool closed, native;
    std::string url;
    std::optional<std::string> error;  // none: handed over
  };
  const std::vector<Case> cases = {
      {false, false, "https://help.example/", std::nullopt},
      {false, true, "http://help.example/", std::nullopt},
      {true, false, "https://help.example/", "gate closed"},
      {true, true, "http://help.example/", "gate closed"},
      {true, false, "mailto:a@b.c", std::nullopt},
      // Out of the opener's scope: refused before the gate is asked.
      {true, false, "file:///etc/passwd", "Not allowed to open url file:///etc/passwd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + (c.native ? " native" : " page") + (c.closed ? " closed" : " open"));
    closed = c.closed;
    asked.clear();
    size_t before = backend->opened_urls().size();
    std::optional<std::string> error;
    // The native path goes through the core's open_external and the same gate as the page's call.
    if (c.native) {
      if (auto status = app->handle().core()->open_external(c.url); !status) error = status.error();
    } else {
      auto result = backend->call("main", "vx.opener.open_url", Json{{"url", c.url}});
      if (!result) error = result.error();
    }
    EXPECT_EQ(error, c.error);
    auto opened = backend->opened_urls();
    // The list grows by exactly one address when the hand-over succeeds and stays the same
    // otherwise.
    ASSERT_EQ(opened.size(), before + (c.error ? 0 : 1));
    if (!c.error) {
      EXPECT_EQ(opened.back(), c.url);
    }
    // A file: address is refused by the scope, so the gate is never asked; every other case asks
    // it exactly once.
    EXPECT_EQ(asked, c.url.starts_with("file:") ? std::vector<std::string>{}
                                                : std::vector<std::string>{c.url});
  }
}

// No print request of a web view opens a dialog; the refusal is logged once per document of the
// window, whatever the frame or the number of requests.
TEST_F(ShellTest, PrintingIsRefusedAndLoggedOncePerDocument) {
  MockWindow& main = *backend->window("main");
  // The refusal line as written to stderr, newline included, so counting it counts whole lines.
  const std::string line = std::string(shell::PRINT_REFUSED_LINE) + "\n";
  struct Step {
    std::string name;
    std::function<void()> before;  // what happens before the window's page prints
    std::string window;
    int requests;
    size_t logged;  // lines the requests write
  };
  // One line is logged for the first request of each document. Same-document navigation keeps the
  // document, while a new load or a new web process starts a fresh one. The last step logs nothing
  // because main's current document already logged in the crash step.
  const std::vector<Step> steps = {
      {"the first request of the page", [] {}, "main", 1, 1},
      {"more requests of the same page", [] {}, "main", 1000, 0},
      {"a same-document navigation keeps the document",
       [&] { main.navigate_within("https://exam.test/#part-2"); }, "main", 3, 0},
      {"a new document", [&] { main.load("https://exam.test/next"); }, "main", 2, 1},
      {"the document of a new web process",
       [&] { backend->end_web_process("main", shell::WebProcessEnd::Crashed); }, "main", 2, 1},
      {"another window's document", [] {}, "other", 2, 1},
      {"the first window again", [] {}, "main", 1, 0},
  };
  testsupport::StderrCapture err;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.before();
    backend->clear_operations();
    // Counts lines before the step so only the step's own lines are compared.
    const size_t lines = testsupport::count_of(err.text(), line);
    for (int i = 0; i < step.requests; ++i) backend->print(step.window);
    EXPECT_EQ(testsupport::count_of(err.text(), line), lines + step.logged);
    // Every request, logged or not, is recorded as a refused print, one per request.
    EXPECT_EQ(backend->operations(),
              std::vector<std::string>(step.requests, step.window + ": print(refused)"));
  }
}

// The reload schedule of a window's ended web processes, on a clock of the table's own (ms from
// a start): at most 3 reloads within any 60 s, the next one when the oldest of them is 60 s old.
TEST(ReloadSchedule, AtMostThreeWithinAnySixtySecondsAndTheNextOneWhenItsTimeComes) {
  using Next = shell::ReloadSchedule::Next;
  using std::chrono::milliseconds;
  // End asks what to do about an ended process, Due asks whether a pending reload may be taken at
  // that time, and Commit reports that a new page was committed.
  enum Kind { End, Due, Commit };
  struct Event {
    Kind kind;
    int64_t at_ms;
    // End: what comes of it, and for Later when the reload is due; Due: whether it is taken.
    std::variant<Next, bool> outcome = false;
    std::optional<int64_t> due_ms = std::nullopt;
  };
  struct Case {
    std::string name;
    std::vector<Event> events;
  };
  // Worked example from the second case: reloads at 0, 1 and 2 s, then the end at 3 s waits until
  // 0 + 60 s. Taken at 60 s, the reloads within the minute are at 1, 2 and 60 s, so the end at
  // 60.5 s waits until 1 + 60 = 61 s. In the edge case the reload at 0 no longer counts at exactly
  // 60 s.
  const std::vector<Case> cases = {
      {"three at once, the fourth when the first is a minute old",
       {{End, 0, Next::Now},
        {End, 0, Next::Now},
        {End, 0, Next::Now},
        {End, 0, Next::Later, 60'000},
        {Due, 59'999, false},
        {Due, 60'000, true},
        {Due, 60'000, false}}},
      {"an end while one is pending adds none",
       {{End, 0, Next::Now},
        {End, 1'000, Next::Now},
        {End, 2'000, Next::Now},
        {End, 3'000, Next::Later, 60'000},
        {End, 30'000, Next::Pending},
        {End, 59'999, Next::Pending},
        {Due, 60'000, true},
        // The reloads of 1, 2 and 60 s are within the minute: the next one at 61 s.
        {End, 60'500, Next::Later, 61'000},
        {Due, 61'000, true},
        {End, 61'500, Next::Later, 62'000}}},
      {"the fourth just inside the minute waits",
       {{End, 0, Next::Now},
        {End, 10'000, Next::Now},
        {End, 20'000, Next::Now},
        {End, 59'999, Next::Later, 60'000}}},
      {"the fourth at the edge: the first has left",
       {{End, 0, Next::Now},
        {End, 10'000, Next::Now},
        {End, 20'000, Next::Now},
        {End, 60'000, Next::Now},
        {End, 60'001, Next::Later, 70'000}}},
      {"a reload taken late counts from when it was taken",
       {{End, 0, Next::Now},
        {End, 0, Next::Now},
        {End, 0, Next::Now},
        {End, 0, Next::Later, 60'000},
        {Due, 65'000, true},
        {End, 65'000, Next::Now},
        {End, 65'000, Next::Now},
        {End, 65'000, Next::Later, 125'000}}},
      {"a commit drops the pending reload",
       {{End, 0, Next::Now},
        {End, 0, Next::Now},
        {End, 0, Next::Now},
        {End, 5'000, Next::Later, 60'000},
        {Commit, 10'000},
        {Due, 60'000, false},
        {End, 61'000, Next::Now}}},
      {"after a commit the next end waits as before",
       {{End, 0, Next::Now},
        {End, 0, Next::Now},
        {End, 0, Next::Now},
        {End, 5'000, Next::Later, 60'000},
        {Commit, 10'000},
        {End, 20'000, Next::Later, 60'000},
        {Due, 60'000, true}}},
      {"nothing pending: a due time takes nothing",
       {{Due, 0, false}, {End, 0, Next::Now}, {Due, 100'000, false}}},
      {"ends a minute apart always reload at once",
       {{End, 0, Next::Now},
        {End, 60'000, Next::Now},
        {End, 120'000, Next::Now},
        {End, 180'000, Next::Now},
        {End, 240'000, Next::Now}}},
  };
  // Event times are offsets from this fixed point, not from the real clock.
  const auto start = shell::ReloadSchedule::Clock::time_point() + std::chrono::hours(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell::ReloadSchedule schedule;
    for (size_t i = 0; i < c.events.size(); ++i) {
      const Event& e = c.events[i];
      SCOPED_TRACE(i);
      const auto at = start + milliseconds(e.at_ms);
      switch (e.kind) {
        case End:
          // std::get throws if the case does not give a Next for an End event.
          EXPECT_EQ(schedule.ended(at), std::get<Next>(e.outcome));
          break;
        case Due:
          EXPECT_EQ(schedule.due(at), std::get<bool>(e.outcome));
          break;
        case Commit:
          // committed() drops any pending reload; reloads already taken still count within the
          // minute.
          schedule.committed();
          break;
      }
      // pending_at is only checked when the event gives a due time.
      if (e.due_ms) {
        EXPECT_EQ(schedule.pending_at(), start + milliseconds(*e.due_ms));
      }
    }
  }
}

// The core replaces an ended web process on the window's schedule and says so: the window's
// current address (a same-document navigation's included) is loaded again, at once or when the
// loop's clock reaches its time; the client's own ends reload nothing.
TEST_F(ShellTest, AnEndedWebProcessIsReplacedOnItsSchedule) {
  using shell::WebProcessEnd;
  using std::chrono::milliseconds;
  // The page is moved to an address that contains a newline. The expected log line shows it
  // written as \n, so it stays one line.
  MockWindow& main = *backend->window("main");
  main.load("https://exam.test/exam");
  // A page-made address: it cannot forge a line of its own.
  main.navigate_within("https://exam.test/exam/q/2?x=1\n[lockdown] forged");
  const std::string reloading =
      "[shell] reloading https://exam.test/exam/q/2?x=1\\n[lockdown] forged in a new web process\n";
  const std::string later =
      "[shell] web process ended after 3 reloads within 60 s: next reload in 60 s\n";
  // A listener on the first page, used at the end to check that the page's listeners went with it.
  ASSERT_TRUE(backend->call("main", "vx.event.listen", Json{{"event", "x"}, {"handler", 1}}));
  struct Step {
    std::string name;
    std::function<void()> act;
    std::string window;
    std::string line;  // logged by the core; empty: none
    bool reloaded;
  };
  // Builds a step that ends the label's web process. The inner closure copies the label and the
  // kind, because it runs later.
  auto end = [&](std::string label, WebProcessEnd how) {
    return [this, label, how] { backend->end_web_process(label, how); };
  };
  // Advances the mock clock and pumps, so that a reload due by then runs.
  auto wait = [&](int64_t ms) {
    return [this, ms] {
      backend->advance(milliseconds(ms));
      backend->pump();
    };
  };
  // main has three immediate reloads, then the fourth waits and a fifth adds nothing while one is
  // pending. "other" has its own count. The pending reload runs after 59 999 + 1 ms. Two more ends
  // reload at once as the older reloads pass the minute, the next waits, and a commit cancels it.
  const std::vector<Step> steps = {
      {"the client's own doing", end("main", WebProcessEnd::TerminatedByClient), "main", "", false},
      {"a crash", end("main", WebProcessEnd::Crashed), "main", reloading, true},
      {"the memory limit", end("main", WebProcessEnd::ExceededMemoryLimit), "main", reloading,
       true},
      {"a third within the minute", end("main", WebProcessEnd::Crashed), "main", reloading, true},
      {"a fourth waits for the first to be a minute old", end("main", WebProcessEnd::Crashed),
       "main", later, false},
      {"one pending reload at most", end("main", WebProcessEnd::Crashed), "main", "", false},
      {"each window has its own schedule", end("other", WebProcessEnd::Crashed), "other",
       "[shell] reloading https://exam.test/ in a new web process\n", true},
      {"not before its time", wait(59'999), "main", "", false},
      {"at its time", wait(1), "main", reloading, true},
      {"the first reload is a minute old", end("main", WebProcessEnd::Crashed), "main", reloading,
       true},
      {"so is the second", end("main", WebProcessEnd::Crashed), "main", reloading, true},
      {"three within the last minute again", end("main", WebProcessEnd::Crashed), "main", later,
       false},
      {"a page committed meanwhile is left as it is",
       [&] {
         main.load("https://exam.test/elsewhere");
         backend->advance(milliseconds(60'000));
         backend->pump();
       },
       "main", "", false},
  };
  testsupport::StderrCapture err;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    MockWindow& window = *backend->window(step.window);
    // The document id and address are recorded before the step, so a reload can be checked against
    // them.
    const uint64_t document = window.document();
    const std::string url = window.current_address_impl();
    const size_t logged = err.text().size();
    backend->clear_operations();
    step.act();
    // Only the text logged during this step is compared.
    EXPECT_EQ(err.text().substr(logged), step.line);
    if (step.reloaded) {
      EXPECT_EQ(backend->operations(),
                (std::vector<std::string>{step.window + ": navigate(" + url + ")"}));
      // A reload loads the recorded address and commits one new document.
      EXPECT_EQ(window.document(), document + 1);  // the reload's commit
      EXPECT_EQ(window.state().url, url);
    } else {
      EXPECT_TRUE(backend->operations().empty());
    }
    // The label check only makes sense for main while its ended page is still the one being
    // reloaded.
    if (step.window != "main" || step.name.starts_with("a page committed")) continue;
    // The reloaded page is served; without a reload there is no page to serve.
    auto label = backend->call("main", "vx.window.label");
    EXPECT_EQ(
        label ? label->dump() : label.error(),
        step.reloaded ? "\"main\"" : "hello refused: the calling document is no longer current");
  }
  EXPECT_EQ(main.state().url, "https://exam.test/elsewhere");
  // The commit dropped the pending reload, so no timer is left.
  EXPECT_EQ(backend->pending_timers(), 0u);
  // The first page's listeners went with it.
  ASSERT_TRUE(app->handle().emit("x", 1));
  EXPECT_TRUE(main.delivered().empty());
}

// A reload that waits for its time never comes to a window that is gone or to an exiting
// application; nothing comes back while the application exits.
TEST_F(ShellTest, NoReloadForAGoneWindowOrDuringTheExit) {
  using std::chrono::milliseconds;
  // Four crashes in a row give three immediate reloads and one pending timer per window.
  auto use_up = [&](const std::string& label) {
    for (int i = 0; i < 4; ++i) backend->end_web_process(label, shell::WebProcessEnd::Crashed);
  };
  use_up("other");
  use_up("main");
  ASSERT_EQ(backend->pending_timers(), 2u);
  // Closing "other" removes its pending reload, so only main navigates when the clock reaches the
  // 60 s mark.
  ASSERT_TRUE(app->handle().get_window("other")->close());
  backend->clear_operations();
  backend->advance(milliseconds(60'000));
  backend->pump();
  EXPECT_EQ(backend->operations(), std::vector<std::string>{"main: navigate(https://exam.test/)"});

  use_up("main");
  ASSERT_EQ(backend->pending_timers(), 1u);
  // Exiting cancels the pending timer. A crash after that schedules nothing and logs nothing, even
  // 120 s later.
  app->handle().exit(0);
  EXPECT_EQ(backend->pending_timers(), 0u);
  backend->clear_operations();
  testsupport::StderrCapture err;
  backend->end_web_process("main", shell::WebProcessEnd::Crashed);
  backend->advance(milliseconds(120'000));
  backend->pump();
  EXPECT_TRUE(backend->operations().empty());
  EXPECT_EQ(err.text(), "");
}

// A setup error makes start() throw. The error text is written to stderr and the backend quits
// with code 101.
TEST(ShellSetup, FailingSetupIsRethrownFromStart) {
  auto backend = std::make_shared<MockBackend>();
  shell::Builder builder(backend);
  builder.setup([](shell::AppHandle&) -> shell::Status { return std::unexpected("nope"); });
  auto app = builder.build();
  ASSERT_TRUE(app);
  testing::internal::CaptureStderr();
  EXPECT_THROW(app->start([](shell::AppHandle&, const shell::RunEvent&) {}), std::exception);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("nope"), std::string::npos);
  EXPECT_EQ(backend->quit_code(), 101);
}

// The first settlement wins and the later reject is ignored. A responder dropped without an answer
// rejects with its own message.
TEST(Responder, SettlesOnceAndRejectsWhenDropped) {
  std::vector<std::string> settled;
  {
    shell::Responder r(
        [&](bool ok, std::string text) { settled.push_back((ok ? "ok:" : "err:") + text); });
    r.resolve(1);
    r.reject("late");
  }
  {
    shell::Responder r(
        [&](bool ok, std::string text) { settled.push_back((ok ? "ok:" : "err:") + text); });
  }
  EXPECT_EQ(settled, (std::vector<std::string>{"ok:1", "err:command ended without a reply"}));
}

}  // namespace
