#include "apps/console_helper.h"

#include <chrono>
#include <string>

#include "base/log.h"
#include "platform/clock.h"
#include "platform/services.h"

namespace kestrovan::apps {

Result<std::unique_ptr<ConsoleHelper>, Error> start_console_quickedit_helper(uint32_t pid) {
  auto& processes = platform::processes();
  const auto own = processes.image_path(processes.self());
  if (!own)
    return Err{Error("the program's own file is not known").with_context("finding our own executable")};
  platform::SpawnRequest request;
  request.application = *own;
  request.args = {"console-mode", "--pid", std::to_string(pid), "--hold-quick-edit-off"};
  request.std_handles = platform::StdHandles::PipedInput;
  request.no_window = true;
  auto child = processes.spawn(request);
  if (!child)
    return Err{Error(child.error().text).with_context("starting the console helper")};
  auto helper = std::make_unique<ConsoleHelper>();
  helper->child = std::move(child).value();
  return helper;
}

void stop_console_quickedit_helper(QuickEditHelper& helper) {
  if (!helper.child)
    return;
  helper.child->close_input();
  auto& clock = platform::clock();
  const auto deadline = clock.steady_now() + std::chrono::seconds(2);
  for (;;) {
    const auto ended = helper.child->wait(std::chrono::milliseconds(0));
    if (ended && ended->has_value())
      return;
    if (clock.steady_now() >= deadline)
      break;
    clock.sleep_for(std::chrono::milliseconds(20));
  }
  KLOG_DEBUG("kestrovan_streamer::platform::windows::console",
             "console helper did not exit in time; stopping it");
  (void)helper.child->terminate(1);
}

void end_console_helper(std::unique_ptr<ConsoleHelper> helper) {
  if (helper)
    stop_console_quickedit_helper(*helper);
}

bool quickedit_kept(const char* variable) {
  return variable != nullptr && std::string(variable) == "1";
}

}  // namespace kestrovan::apps
