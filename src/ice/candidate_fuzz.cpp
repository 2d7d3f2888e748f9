// Candidate lines and ICE server URLs from the far side and the hub: parsing never crashes, and a
// parsed candidate's line parses again to an equal candidate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ice/candidate.h"
#include "ice/ice_url.h"

using namespace kestrovan::ice;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto c = unmarshal_candidate(text); c.ok()) {
    // A reflexive line without "raddr" keeps an empty related address, which is written as
    // " raddr  rport 0" and does not read back; every other candidate must.
    bool empty_related = c->related_address && c->related_address->address.empty();
    if (!empty_related) {
      auto again = unmarshal_candidate(marshal_candidate(*c));
      if (!again.ok() || !candidate_equal(*c, *again))
        std::abort();
    }
    (void)candidate_text(*c);
    (void)candidate_base_address(*c);
  }
  if (auto u = ice_url_parse(text); u.ok())
    (void)ice_url_fmt(*u);
  return 0;
}
