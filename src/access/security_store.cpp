#include "access/security_store.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <system_error>

#include <fmt/format.h>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/services.h"

namespace kestrovan::access {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBlocksFile = "blocks.json";

std::atomic<uint64_t> g_next_blocks_temp{0};

std::optional<fs::file_time_type> modified_time(const fs::path& path) {
  std::error_code ec;
  const fs::file_time_type t = fs::last_write_time(path, ec);
  if (ec)
    return std::nullopt;
  return t;
}

// Removes the temporary files of writers that died before moving theirs over the file. Only the
// holder of the blocks lock writes one, so none of these is in use.
void remove_blocks_leftovers(platform::Files& files, const fs::path& temp_base) {
  const fs::path folder = temp_base.parent_path();
  auto names = files.list(folder.empty() ? fs::path(".") : folder);
  if (!names.ok())
    return;
  const std::string prefix = temp_base.filename().string() + ".";
  for (const std::string& name : names.value()) {
    if (name.starts_with(prefix))
      (void)files.remove(folder / name);
  }
}

}  // namespace

FileSecurityStore::FileSecurityStore(const fs::path& data_folder, const SecurityConfig& config)
    : blocks_path_(data_folder / kBlocksFile),
      audit_(config.audit_path ? std::make_unique<AuditLog>(*config.audit_path,
                                                            config.audit_max_mib,
                                                            config.audit_keep)
                               : nullptr) {}

StoreResult<std::vector<Block>> FileSecurityStore::parse(std::string_view text) const {
  auto blocks = read_blocks_document(text);
  if (!blocks.ok()) {
    return Err{std::move(blocks).take_error().with_context(
        fmt::format("parsing {}", blocks_path_.string()))};
  }
  return std::move(blocks).value();
}

StoreResult<std::vector<Block>> FileSecurityStore::load_blocks() {
  auto text = platform::files().read(blocks_path_);
  if (!text.ok()) {
    return Err{
        Error(text.error().text).with_context(fmt::format("reading {}", blocks_path_.string()))};
  }
  return parse(text.value());
}

StoreResult<std::vector<Block>> FileSecurityStore::load_for_change() {
  auto text = platform::files().read(blocks_path_);
  if (!text.ok() && platform::is_missing(text.error()))
    return std::vector<Block>{};
  if (!text.ok()) {
    return Err{
        Error(text.error().text).with_context(fmt::format("reading {}", blocks_path_.string()))};
  }
  return parse(text.value());
}

StoreResult<> FileSecurityStore::save(const std::vector<Block>& blocks) {
  auto written = write_blocks_document(blocks);
  if (!written.ok())
    return Err{std::move(written).take_error().with_context("serializing the blocks")};
  const std::string document = std::move(written).value();
  const std::string saving = fmt::format("saving blocks to {}", blocks_path_.string());
  platform::Files& files = platform::files();

  fs::path temp_base = blocks_path_;
  temp_base += ".tmp";
  remove_blocks_leftovers(files, temp_base);
  const fs::path temp = fs::path(temp_base).concat(
      fmt::format(".{}.{}", ::getpid(), g_next_blocks_temp.fetch_add(1)));
  auto created = files.create_new(temp, platform::AccessKind::UserOnly);
  if (!created.ok())
    return Err{Error(created.error().text).with_context(saving)};
  std::unique_ptr<platform::File> file = std::move(created).value();
  auto abandon = [&](const platform::SysError& e) {
    (void)file->close();
    (void)files.remove(temp);
    return Err{Error(e.text).with_context(saving)};
  };
  if (auto r = file->write(std::as_bytes(std::span(document.data(), document.size()))); !r.ok())
    return abandon(r.error());
  if (auto r = file->flush(); !r.ok())
    return abandon(r.error());
  if (auto r = file->close(); !r.ok())
    return abandon(r.error());

  // The replaced file's readers keep their access: its permission bits carry over.
  std::error_code ignored;
  const fs::file_status old_status = fs::status(blocks_path_, ignored);
  if (fs::exists(old_status))
    fs::permissions(temp, old_status.permissions(), ignored);
  // File times advance in clock ticks: two rewrites within one tick would share a version. The
  // new file is made at least a nanosecond younger than the one it replaces. Should setting the
  // time fail, the version may repeat once; the blocks themselves are still saved.
  const auto old_time = modified_time(blocks_path_);
  const auto new_time = modified_time(temp);
  if (old_time && new_time && *new_time <= *old_time)
    fs::last_write_time(temp, *old_time + std::chrono::nanoseconds(1), ignored);

  if (auto r = files.replace(temp, blocks_path_); !r.ok()) {
    (void)files.remove(temp);
    return Err{Error(r.error().text).with_context(saving)};
  }
  return Ok{};
}

StoreResult<> FileSecurityStore::store_block(const Block& block, int64_t now) {
  std::error_code ignored;  // a folder that cannot be made is reported by the write
  fs::create_directories(blocks_path_.parent_path(), ignored);
  auto lock = platform::files().lock(blocks_path_, /*exclusive=*/true,
                                     platform::clock().steady_now() + kBlocksLockWait);
  if (!lock.ok()) {
    return Err{Error(lock.error().text)
                   .with_context(fmt::format("saving blocks to {}", blocks_path_.string()))};
  }
  auto blocks = load_for_change();
  if (!blocks.ok())
    return Err{std::move(blocks).take_error()};
  std::vector<Block> kept;
  for (Block& b : blocks.value()) {
    if (!(b.subject == block.subject) && b.until > now)
      kept.push_back(std::move(b));
  }
  kept.push_back(block);
  return save(kept);
}

StoreResult<bool> FileSecurityStore::remove_block(const Subject& subject) {
  auto lock = platform::files().lock(blocks_path_, /*exclusive=*/true,
                                     platform::clock().steady_now() + kBlocksLockWait);
  if (!lock.ok()) {
    if (platform::is_missing(lock.error()))
      return false;  // no folder, so no file and nothing to remove
    return Err{Error(lock.error().text)
                   .with_context(fmt::format("saving blocks to {}", blocks_path_.string()))};
  }
  auto blocks = load_for_change();
  if (!blocks.ok())
    return Err{std::move(blocks).take_error()};
  std::vector<Block>& list = blocks.value();
  const size_t before = list.size();
  std::erase_if(list, [&](const Block& b) { return b.subject == subject; });
  if (list.size() == before)
    return false;
  auto saved = save(list);
  if (!saved.ok())
    return Err{std::move(saved).take_error()};
  return true;
}

StoreResult<std::optional<uint64_t>> FileSecurityStore::blocks_version() {
  const auto t = modified_time(blocks_path_);
  if (!t)
    return std::optional<uint64_t>{};
  const auto since_1970 = std::chrono::file_clock::to_sys(*t).time_since_epoch();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_1970).count();
  return std::optional<uint64_t>(ns < 0 ? 0 : static_cast<uint64_t>(ns));
}

void FileSecurityStore::append_audit(const AuditEvent& event) {
  if (audit_)
    audit_log_append(*audit_, event);
}

std::vector<std::string> FileSecurityStore::recent_audit(size_t limit) {
  if (!audit_)
    return {};
  return audit_log_recent(*audit_, limit);
}

StoreResult<std::optional<StoreCounts>> FileSecurityStore::count(CountKind,
                                                                 std::string_view,
                                                                 std::string_view,
                                                                 int64_t,
                                                                 uint64_t) {
  return std::optional<StoreCounts>{};
}

StoreResult<HourlyCount> FileSecurityStore::count_hourly(CountKind,
                                                         std::string_view,
                                                         int64_t,
                                                         uint64_t,
                                                         uint32_t) {
  return HourlyCount{};
}

StoreResult<> FileSecurityStore::forget(std::span<const CountKind>,
                                        std::optional<std::string_view>,
                                        std::optional<std::string_view>) {
  return Ok{};
}

std::shared_ptr<SecurityStore> open_file_store(const fs::path& data_folder,
                                               const SecurityConfig& config) {
  return std::make_shared<FileSecurityStore>(data_folder, config);
}

}  // namespace kestrovan::access
