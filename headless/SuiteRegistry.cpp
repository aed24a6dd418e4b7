/*
 * Holds the suites that can be handed out, keyed by name and version, and counts for each key how
 * often it was acquired, released or refused. Acquire and Release do the counting, and the query
 * methods read the totals to find leaks. Every method that touches the two maps holds the one
 * mutex while it does so. Counts do not control lifetime: removing a suite drops the registry's
 * hold on its table even if acquires are outstanding.
 */
#include <mutex>
#include <sstream>

#include "headless/Headless.h"

namespace headless {

struct SuiteRegistry::Impl {
  struct Entry {
    const void* table;
    // Keeps whatever backs the table alive for as long as the entry exists.
    std::shared_ptr<const void> owner;
  };
  mutable std::mutex mutex;
  std::map<Key, Entry> suites;
  std::map<Key, Counts> counts;  // kept when a suite is removed
};

SuiteRegistry::SuiteRegistry() : impl_(new Impl) {}
SuiteRegistry::~SuiteRegistry() = default;

void SuiteRegistry::Add(const std::string& name, A_long version, const void* table,
                        std::shared_ptr<const void> owner) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Adding a key again replaces its table and owner but leaves its counts alone.
  impl_->suites[{name, version}] = {table, std::move(owner)};
}

bool SuiteRegistry::Remove(const std::string& name, A_long version) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->suites.erase({name, version}) > 0;
}

bool SuiteRegistry::Has(const std::string& name, A_long version) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->suites.count({name, version}) > 0;
}

SuiteRegistry::Counts SuiteRegistry::CountsFor(const std::string& name, A_long version) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  const auto it = impl_->counts.find({name, version});
  // Uses find rather than operator[], so that asking about an unknown suite does not create an
  // entry for it.
  return it == impl_->counts.end() ? Counts{} : it->second;
}

std::map<SuiteRegistry::Key, SuiteRegistry::Counts> SuiteRegistry::AllCounts() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->counts;
}

bool SuiteRegistry::Balanced() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (const auto& kv : impl_->counts) {
    // Compared key by key, so a surplus release of one suite cannot hide a missing release of
    // another. Refusals do not matter here.
    if (kv.second.acquired != kv.second.released) return false;
  }
  return true;
}

std::string SuiteRegistry::Describe() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::ostringstream os;
  for (const auto& kv : impl_->counts) {
    os << '"' << kv.first.first << "\" v" << kv.first.second << ": acquired " << kv.second.acquired
       << ", released " << kv.second.released << ", refused " << kv.second.refused << '\n';
  }
  return os.str();
}

void SuiteRegistry::ResetCounts() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // A suite acquired before the reset and released after it counts as 0 acquired, 1 released,
  // which makes Balanced false.
  impl_->counts.clear();
}

SPErr SuiteRegistry::Acquire(const char* name, A_long version, const void** suite) {
  if (!name || !suite) return kSPSuiteNotFoundError;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  const Key key{name, version};
  const auto it = impl_->suites.find(key);
  if (it == impl_->suites.end()) {
    ++impl_->counts[key].refused;
    *suite = nullptr;
    return kSPSuiteNotFoundError;
  }
  ++impl_->counts[key].acquired;
  *suite = it->second.table;
  return kSPNoError;
}

SPErr SuiteRegistry::Release(const char* name, A_long version) {
  if (!name) return kSPSuiteNotFoundError;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  const Key key{name, version};
  // Counted even for a suite no longer registered, so that a stray release shows up.
  ++impl_->counts[key].released;
  // The return value depends only on whether the suite is registered now, not on whether it was
  // ever acquired.
  return impl_->suites.count(key) ? kSPNoError : kSPSuiteNotFoundError;
}

}  // namespace headless
