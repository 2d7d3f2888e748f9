#include "apps/console_helper.h"

#include <string>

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
  request.std_handles = platform::StdHandles::Null;
  request.no_window = true;
  auto child = processes.spawn(request);
  if (!child)
    return Err{Error(child.error().text).with_context("starting the console helper")};
  auto helper = std::make_unique<ConsoleHelper>();
  helper->child = std::move(child).value();
  return helper;
}

void end_console_helper(std::unique_ptr<ConsoleHelper> helper) {
  if (helper && helper->child)
    (void)helper->child->terminate(0);
}

bool quickedit_kept(const char* variable) {
  return variable != nullptr && std::string(variable) == "1";
}

}  // namespace kestrovan::apps
