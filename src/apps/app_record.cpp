#include "apps/app_record.h"

namespace kestrovan::apps {

bool same_process(const ProcKey& a, const ProcKey& b) {
  return a.pid == b.pid && (a.created == 0 || b.created == 0 || a.created == b.created);
}

bool record_holds_something(const SessionAppRecord& record) {
  return record.main_launch || !record.launches.empty() || !record.processes.empty() ||
         !record.shown_windows.empty();
}

std::vector<const Launch*> record_launches(const SessionAppRecord& record) {
  std::vector<const Launch*> out;
  if (record.main_launch)
    out.push_back(&*record.main_launch);
  for (const auto& launch : record.launches)
    out.push_back(&launch);
  return out;
}

}  // namespace kestrovan::apps
