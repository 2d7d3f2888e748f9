// What on this PC may hold the program's UDP back, for a session that found it blocked: the
// Windows Firewall block rules that name the program and the running security programs of a
// fixed table. Blocking (a firewall scan and a process snapshot); any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "install/firewall_rules.h"
#include "platform/processes.h"

namespace kestrovan::install {

struct UdpBlockCauses {
  std::vector<BlockingRule> firewall_block_rules;  // outbound first
  std::vector<std::string> security_programs;      // display names, each once, in table order
  // The caller's flag, passed back: true for a cause on this PC, false for one in the network.
  bool local_cause = false;
  bool operator==(const UdpBlockCauses&) const = default;
};

// A known security program: its process image name (lower case) and the name shown.
struct SecurityProgram {
  std::string_view image;
  std::string_view display;
};
inline constexpr SecurityProgram kSecurityPrograms[] = {
    {"avp.exe", "Kaspersky"},
    {"avpui.exe", "Kaspersky"},
    {"v3l4tray.exe", "AhnLab V3"},
    {"v3lite.exe", "AhnLab V3"},
    {"v3ltray.exe", "AhnLab V3"},
    {"v3tray.exe", "AhnLab V3"},
    {"asdsvc.exe", "AhnLab V3"},
    {"alyac.exe", "ALYac"},
    {"ayagent.aye", "ALYac"},
    {"ekrn.exe", "ESET"},
    {"egui.exe", "ESET"},
    {"bdagent.exe", "Bitdefender"},
    {"bdservicehost.exe", "Bitdefender"},
    {"avastui.exe", "Avast"},
    {"avastsvc.exe", "Avast"},
    {"avgui.exe", "AVG"},
    {"avgsvc.exe", "AVG"},
    {"nortonsecurity.exe", "Norton"},
    {"ns.exe", "Norton"},
    {"mcshield.exe", "McAfee"},
    {"mfemms.exe", "McAfee"},
};

// The display names of the table's programs among `processes` (image names compared in ASCII
// lower case), each once, in table order.
std::vector<std::string> security_programs_among(
    const std::vector<platform::ProcessEntry>& processes);

// The block rules, the security programs running and `local_cause`. Never fails: what cannot be
// read is left out. The machine's own security scan (platform::detect_security_software) adds
// its findings after these: its firewall rules as inbound rules, its programs when not named yet.
UdpBlockCauses detect_security_software(bool local_cause);

}  // namespace kestrovan::install
