// Address classes of IPs, and the short descriptions of candidates and pairs in log lines.
#pragma once

#include <string>
#include <string_view>

#include "ice/candidate.h"

namespace kestrovan::ice {

std::string_view ip_address_class(const IpAddress& ip);
std::string candidate_class_text(const Candidate& c);
std::string pair_class_text(const Candidate& local, const Candidate& remote);

}  // namespace kestrovan::ice
