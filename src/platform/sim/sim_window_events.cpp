#include "platform/sim/sim_window_events.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/sim/desktop_state.h"
#include "platform/sim/desktop_store.h"
#include "platform/sim/faults.h"

namespace kestrovan::platform::sim {
namespace {

// The loop looks again this often even without a change notice, so a desktop folder made after
// the hook was set (or a notice lost to a full queue) delays events by at most this much.
constexpr int kLookAgainMs = 500;

class SimEventHook final : public EventHook {
 public:
  SimEventHook(std::filesystem::path root,
               uint32_t first,
               uint32_t last,
               EventFilter filter,
               WindowEvents::Callback callback)
      : root_(std::move(root)),
        log_(root_ / "desktop" / "events.log"),
        first_(first),
        last_(last),
        filter_(filter),
        callback_(std::move(callback)),
        self_(static_cast<uint32_t>(::getpid())) {
    struct stat st {};
    if (::stat(log_.c_str(), &st) == 0) {
      inode_ = st.st_ino;
      offset_ = static_cast<uint64_t>(st.st_size);
    }
  }

  size_t dispatch_pending() override {
    size_t delivered = 0;
    struct stat st {};
    const bool exists = ::stat(log_.c_str(), &st) == 0;
    if (inode_ != 0 && (!exists || st.st_ino != inode_)) {
      // Rotated: the rest of the old file first, if it is the one we were reading.
      auto old = log_;
      old.replace_extension(".old");
      struct stat old_st {};
      if (::stat(old.c_str(), &old_st) == 0 && old_st.st_ino == inode_)
        delivered += read_from(old);
      inode_ = 0, offset_ = 0, partial_.clear();
    }
    if (!exists)
      return delivered;
    if (inode_ == 0)
      inode_ = st.st_ino;
    if (static_cast<uint64_t>(st.st_size) < offset_)
      offset_ = 0, partial_.clear();
    return delivered + read_from(log_);
  }

  void run_loop(std::stop_token stop) override {
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int notify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    std::stop_callback on_stop(stop, [wake] {
      const uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    });
    int watch = -1;
    while (!stop.stop_requested()) {
      std::error_code ec;
      if (!std::filesystem::exists(root_, ec))
        break;  // the machine is gone: nothing will come any more
      if (watch < 0 && notify >= 0)
        watch = ::inotify_add_watch(notify, log_.parent_path().c_str(),
                                    IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF);
      dispatch_pending();
      pollfd fds[2] = {{wake, POLLIN, 0}, {notify, POLLIN, 0}};
      const int n = ::poll(fds, notify >= 0 ? 2 : 1, kLookAgainMs);
      if (n > 0 && (fds[1].revents & POLLIN)) {
        alignas(inotify_event) char buffer[4096];
        ssize_t length = 0;
        while ((length = ::read(notify, buffer, sizeof buffer)) > 0) {
          for (char* p = buffer; p < buffer + length;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            if (e->mask & IN_IGNORED)
              watch = -1;  // the folder went away; watch it again once it is back
            p += sizeof(inotify_event) + e->len;
          }
        }
      }
    }
    if (notify >= 0)
      ::close(notify);
    if (wake >= 0)
      ::close(wake);
  }

 private:
  size_t read_from(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
      return 0;
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    offset_ += chunk.size();
    partial_ += chunk;
    size_t delivered = 0;
    size_t start = 0;
    for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1)
      delivered += deliver(std::string_view(partial_).substr(start, nl - start));
    partial_.erase(0, start);
    return delivered;
  }

  size_t deliver(std::string_view line) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object())
      return 0;
    const auto code = event_code(j.value("event", std::string()));
    const auto window = parse_handle(j.value("window", nlohmann::json()));
    const auto pid = j.value("pid", 0u);
    if (!code || !window || *code < first_ || *code > last_)
      return 0;
    if ((filter_.pid && *filter_.pid != pid) || (filter_.skip_own_process && pid == self_))
      return 0;
    callback_(WindowEvent{*code, *window, pid});
    return 1;
  }

  std::filesystem::path root_;
  std::filesystem::path log_;
  uint32_t first_, last_;
  EventFilter filter_;
  WindowEvents::Callback callback_;
  uint32_t self_;
  uint64_t inode_ = 0;
  uint64_t offset_ = 0;
  std::string partial_;
};

}  // namespace

Outcome<std::unique_ptr<EventHook>> SimWindowEvents::subscribe(uint32_t first,
                                                               uint32_t last,
                                                               EventFilter filter,
                                                               Callback callback) {
  if (auto fault = take_fault(root_, "windowevents.subscribe"))
    return sys_error(fault->error.value_or(87), "SetWinEventHook failed");
  if (first > last || !callback)
    return sys_error(87, "The parameter is incorrect.");
  std::error_code ec;
  std::filesystem::create_directories(root_ / "desktop", ec);
  return std::unique_ptr<EventHook>(
      std::make_unique<SimEventHook>(root_, first, last, filter, std::move(callback)));
}

}  // namespace kestrovan::platform::sim
