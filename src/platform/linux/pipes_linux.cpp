// Pipes on Linux: a named pipe is a Unix stream socket in the pipes folder. The server holds an
// flock on "<name>.lock" while it lives and listens only while it has no client, so a second
// client meets a refused connection on a held name (busy) and a client after a crash meets a
// refused connection on a free one (missing).
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/pipes.h"
#include "platform/services.h"

namespace kestrovan::platform {

OwnedHandle::~OwnedHandle() {
  reset();
}

OwnedHandle& OwnedHandle::operator=(OwnedHandle&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void OwnedHandle::reset() {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
}

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPipePrefix = R"(\\.\pipe\)";
// Every wait polls at most this long, so that the platform clock's deadline is looked at often.
constexpr std::chrono::milliseconds kPipePollStep{20};
constexpr int kPipeBufferBytes = 1 << 20;
// The most handles one message may bring; any beyond are closed by the kernel.
constexpr size_t kMaxCarriedHandles = 8;

Err<SysError> pipe_errno() {
  return Err<SysError>{sys_error_from_errno(errno)};
}

Err<SysError> pipe_code(int32_t code, std::string text) {
  return sys_error(code, std::move(text));
}

Outcome<std::string> pipe_file_name(std::string_view name) {
  if (!name.starts_with(kPipePrefix))
    return pipe_code(win::kInvalidName,
                     "The filename, directory name, or volume label syntax is incorrect.");
  std::string rest(name.substr(kPipePrefix.size()));
  if (rest.empty() || rest == "." || rest == ".." || rest.find('/') != std::string::npos ||
      rest.find('\0') != std::string::npos || rest.ends_with(".lock"))
    return pipe_code(win::kInvalidName,
                     "The filename, directory name, or volume label syntax is incorrect.");
  return rest;
}

std::chrono::milliseconds poll_step(SteadyTime deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock().steady_now());
  return std::clamp(left, std::chrono::milliseconds(0), kPipePollStep);
}

bool fill_address(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof addr.sun_path)
    return false;
  std::memcpy(addr.sun_path, text.data(), text.size());
  return true;
}

struct PipeOwnership {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};

PipeOwnership pipe_ownership(AccessKind access) {
  switch (access) {
    case AccessKind::UserOnly:
      return {geteuid(), getegid(), 0600};
    case AccessKind::AdminsUserReads:
      return {0, getegid(), 0660};
    case AccessKind::AdminsUsersRead:
      return {0, 0, 0666};
    case AccessKind::AdminsOnly:
      return {0, 0, 0600};
  }
  return {geteuid(), getegid(), 0600};
}

class LinuxPipeConn final : public PipeConn {
 public:
  explicit LinuxPipeConn(OwnedHandle socket, std::shared_ptr<std::atomic<bool>> serving = {})
      : socket_(std::move(socket)), serving_(std::move(serving)) {}
  ~LinuxPipeConn() override {
    if (serving_)
      serving_->store(false);
  }

  Outcome<size_t> available() override {
    int waiting = 0;
    if (ioctl(socket_.get(), FIONREAD, &waiting) != 0)
      return pipe_errno();
    if (waiting > 0)
      return static_cast<size_t>(waiting);
    if (peer_closed())
      return pipe_code(win::kBrokenPipe, "The pipe has been ended.");
    return size_t{0};
  }

  void wait_readable(std::chrono::milliseconds timeout) override {
    pollfd p{socket_.get(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(timeout.count()));
  }

  Outcome<size_t> read(std::span<uint8_t> out) override {
    const ssize_t n = ::recv(socket_.get(), out.data(), out.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return size_t{0};
      return pipe_errno();
    }
    return static_cast<size_t>(n);
  }

  Outcome<size_t> write(std::span<const uint8_t> bytes) override {
    const ssize_t n = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0)
      return pipe_errno();
    return static_cast<size_t>(n);
  }

  Outcome<uint32_t> peer_pid() override {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(socket_.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
      return pipe_errno();
    if (cred.pid <= 0)
      return pipe_code(win::kBrokenPipe, "The pipe has been ended.");
    return static_cast<uint32_t>(cred.pid);
  }

  Outcome<void> send_handles(std::span<const uint8_t> bytes,
                             std::span<const int> handles) override {
    if (handles.size() > kMaxCarriedHandles || bytes.empty())
      return pipe_code(win::kInvalidParameter, "The parameter is incorrect.");
    iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxCarriedHandles)] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (!handles.empty()) {
      msg.msg_control = control;
      msg.msg_controllen = CMSG_SPACE(sizeof(int) * handles.size());
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * handles.size());
      std::memcpy(CMSG_DATA(c), handles.data(), sizeof(int) * handles.size());
    }
    const ssize_t n = ::sendmsg(socket_.get(), &msg, MSG_NOSIGNAL);
    if (n < 0)
      return pipe_errno();
    if (static_cast<size_t>(n) != bytes.size()) {
      // The rest goes without the handles, which rode with the first byte.
      size_t sent = static_cast<size_t>(n);
      while (sent < bytes.size()) {
        auto more = write(bytes.subspan(sent));
        if (!more)
          return Err{more.error()};
        sent += *more;
      }
    }
    return {};
  }

  Outcome<ReceivedHandles> receive_handles(size_t n, SteadyTime deadline) override {
    ReceivedHandles got;
    got.bytes.resize(n);
    size_t have = 0;
    while (have < n) {
      iovec iov{got.bytes.data() + have, n - have};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxCarriedHandles)] = {};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t r = ::recvmsg(socket_.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      if (r > 0 || (r == 0 && msg.msg_controllen > 0))
        take_handles(msg, got.handles);
      if (r > 0) {
        have += static_cast<size_t>(r);
        continue;
      }
      if (r == 0)
        return pipe_code(win::kBrokenPipe, "The pipe has been ended.");
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return pipe_errno();
      if (clock().steady_now() >= deadline)
        return pipe_code(win::kTimeout,
                         "This operation returned because the timeout period expired.");
      wait_readable(poll_step(deadline));
    }
    return got;
  }

 private:
  static void take_handles(msghdr& msg, std::vector<OwnedHandle>& into) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
        continue;
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        into.emplace_back(fd);
      }
    }
  }

  bool peer_closed() {
    pollfd p{socket_.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0)
      return false;
    if (p.revents & (POLLHUP | POLLERR))
      return true;
    uint8_t byte = 0;
    return ::recv(socket_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

  OwnedHandle socket_;
  std::shared_ptr<std::atomic<bool>> serving_;
};

class LinuxPipeServer final : public PipeServer {
 public:
  LinuxPipeServer(fs::path path, OwnedHandle lock, PipeOwnership owner)
      : path_(std::move(path)), lock_(std::move(lock)), owner_(owner) {}
  ~LinuxPipeServer() override {
    listener_.reset();
    std::error_code ec;
    fs::remove(path_, ec);
  }

  Outcome<void> listen_now() {
    if (listener_.valid())
      return {};
    sockaddr_un addr{};
    if (!fill_address(path_, addr))
      return pipe_code(win::kInvalidName, "The file name is too long.");
    OwnedHandle s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.valid())
      return pipe_errno();
    ::unlink(path_.c_str());
    // The socket file takes the access before anyone can connect: created under a umask that
    // admits no one, then given its owner and mode.
    const mode_t old_mask = ::umask(0777);
    const int bound = ::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old_mask);
    if (bound != 0)
      return pipe_errno();
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0)
      return pipe_errno();
    if ((st.st_uid != owner_.uid || st.st_gid != owner_.gid) &&
        ::lchown(path_.c_str(), owner_.uid, owner_.gid) != 0)
      return pipe_errno();
    if (::chmod(path_.c_str(), owner_.mode) != 0)
      return pipe_errno();
    if (::listen(s.get(), 1) != 0)
      return pipe_errno();
    listener_ = std::move(s);
    return {};
  }

  Outcome<std::unique_ptr<PipeConn>> accept(SteadyTime deadline) override {
    if (serving_->load())
      return pipe_code(win::kPipeBusy, "All pipe instances are busy.");
    if (auto ok = listen_now(); !ok)
      return Err{ok.error()};
    while (true) {
      OwnedHandle c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (c.valid()) {
        // One instance: nobody else connects while this client is served.
        listener_.reset();
        serving_->store(true);
        return std::unique_ptr<PipeConn>(std::make_unique<LinuxPipeConn>(std::move(c), serving_));
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
        return pipe_errno();
      if (clock().steady_now() >= deadline)
        return pipe_code(win::kTimeout,
                         "This operation returned because the timeout period expired.");
      pollfd p{listener_.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(poll_step(deadline).count()));
    }
  }

 private:
  fs::path path_;
  OwnedHandle lock_;
  PipeOwnership owner_;
  OwnedHandle listener_;
  std::shared_ptr<std::atomic<bool>> serving_ = std::make_shared<std::atomic<bool>>(false);
};

class LinuxPipes final : public Pipes {
 public:
  explicit LinuxPipes(fs::path folder) : folder_(std::move(folder)) {}

  Outcome<std::unique_ptr<PipeServer>> create_server(std::string_view name,
                                                     AccessKind access,
                                                     bool first_instance) override {
    auto file = pipe_file_name(name);
    if (!file)
      return Err{file.error()};
    std::error_code ec;
    fs::create_directories(folder_, ec);
    const fs::path path = folder_ / *file;
    OwnedHandle lock(
        ::open((path.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.valid())
      return pipe_errno();
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK)
        return pipe_code(first_instance ? win::kAccessDenied : win::kPipeBusy,
                         first_instance ? "Access is denied." : "All pipe instances are busy.");
      return pipe_errno();
    }
    auto server = std::make_unique<LinuxPipeServer>(path, std::move(lock), pipe_ownership(access));
    if (auto ok = server->listen_now(); !ok)
      return Err{ok.error()};
    return std::unique_ptr<PipeServer>(std::move(server));
  }

  Outcome<std::unique_ptr<PipeConn>> open_client(std::string_view name) override {
    auto file = pipe_file_name(name);
    if (!file)
      return Err{file.error()};
    const fs::path path = folder_ / *file;
    sockaddr_un addr{};
    if (!fill_address(path, addr))
      return pipe_code(win::kInvalidName, "The file name is too long.");
    OwnedHandle s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid())
      return pipe_errno();
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
      return std::unique_ptr<PipeConn>(std::make_unique<LinuxPipeConn>(std::move(s)));
    switch (errno) {
      case ENOENT:
        return pipe_code(win::kFileNotFound, "The system cannot find the file specified.");
      case EACCES:
      case EPERM:
        return pipe_code(win::kAccessDenied, "Access is denied.");
      case ECONNREFUSED:
      case EAGAIN:
        if (name_held(path))
          return pipe_code(win::kPipeBusy, "All pipe instances are busy.");
        return pipe_code(win::kFileNotFound, "The system cannot find the file specified.");
      default:
        return pipe_errno();
    }
  }

  Outcome<DataPipe> anonymous_pair() override {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0)
      return pipe_errno();
    DataPipe pipe{OwnedHandle(fds[0]), OwnedHandle(fds[1])};
    if (::fcntl(fds[1], F_SETPIPE_SZ, kPipeBufferBytes) < 0)
      return pipe_errno();
    return pipe;
  }

  Outcome<size_t> read_handle(int handle, std::span<uint8_t> out) override {
    for (;;) {
      const ssize_t n = ::read(handle, out.data(), out.size());
      if (n >= 0)
        return static_cast<size_t>(n);
      if (errno != EINTR)
        return pipe_errno();
    }
  }

  Outcome<size_t> handle_available(int handle) override {
    int waiting = 0;
    if (ioctl(handle, FIONREAD, &waiting) != 0)
      return pipe_errno();
    if (waiting > 0)
      return static_cast<size_t>(waiting);
    pollfd p{handle, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) != 0)
      return pipe_code(win::kBrokenPipe, "The pipe has been ended.");
    return size_t{0};
  }

  Outcome<size_t> write_handle(int handle, std::span<const uint8_t> bytes) override {
    for (;;) {
      const ssize_t n = ::write(handle, bytes.data(), bytes.size());
      if (n >= 0)
        return static_cast<size_t>(n);
      if (errno != EINTR)
        return pipe_errno();
    }
  }

  Outcome<OwnedHandle> duplicate_into(int handle, Child& target, uint32_t access) override {
    (void)target;
    (void)access;
    OwnedHandle copy(::fcntl(handle, F_DUPFD_CLOEXEC, 0));
    if (!copy.valid())
      return pipe_errno();
    return copy;
  }

 private:
  // Whether a live server holds the name's lock.
  static bool name_held(const fs::path& path) {
    OwnedHandle lock(::open((path.string() + ".lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!lock.valid())
      return false;
    if (::flock(lock.get(), LOCK_SH | LOCK_NB) == 0)
      return false;
    return errno == EWOULDBLOCK;
  }

  fs::path folder_;
};

}  // namespace

std::unique_ptr<Pipes> make_linux_pipes(std::filesystem::path folder) {
  return std::make_unique<LinuxPipes>(std::move(folder));
}

}  // namespace kestrovan::platform
