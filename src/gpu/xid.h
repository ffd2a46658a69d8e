#pragma once
// The GPU fault catalogues the push hooks use to make Xid and SXid events
// readable: Xid number → description and possible causes, SXid number →
// NVSwitch error name, SXid number → severity. Each table is built once, on
// first use (a thread-safe static), and is read-only afterwards, so readers
// need no lock.

#include <map>
#include <string>
#include <vector>

namespace vigil::gpu {

// One Xid catalogue entry.
struct Xid {
  std::string xid;  // the Xid number as text
  std::string Description;
  std::vector<std::string> Causes;  // may be empty
};
template <class V>
void Describe(V& v, Xid& r) {
  v("xid", r.xid);
  v("description", r.Description);
  v("causes", r.Causes);
}

// Xid number (decimal text) → entry; 108 entries.
const std::map<std::string, Xid>& XidMap();
// SXid number (decimal text) → NVSwitch error name; 404 entries, taken from
// nvswitch-sxid-names.tsv, which the build compiles in.
const std::map<std::string, std::string>& SXidMap();
// SXid number → "NonFatal", "Fatal", "AlwaysFatal" or "Notable"; 92 entries.
const std::map<std::string, std::string>& SXidLevelMap();

}  // namespace vigil::gpu
