/*
 * Scans the install locations for pane folders on the concurrent executor and publishes what it
 * finds as one list. A load runs scan(), which reuses the bundle objects kept by path in `known_`,
 * then swaps the result into `panes_`, from which callers get copies. One mutex guards both
 * containers; scan() takes it by itself, so the load calls it before locking.
 */
#include "platform/prefpanes/KwPrefPanesCenter.h"

#include <algorithm>
#include <cctype>

#include "platform/core/Platform.h"
#include "platform/runtime/Executor.h"

namespace platform::prefpanes {
namespace fs = std::filesystem;
namespace {

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which
// bytes of a non-ASCII name can be.
bool hasPaneExtension(const fs::path& p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".prefpane";
}

}  // namespace

KwPrefPanesCenter& KwPrefPanesCenter::shared() {
  return *Platform::current().shared<KwPrefPanesCenter>([] { return new KwPrefPanesCenter(); });
}

const std::vector<std::string>& KwPrefPanesCenter::installLocations() {
  static const std::vector<std::string> locations = {kSystemPreferencePanes, kLocalPreferencePanes,
                                                     kUserPreferencePanes};
  return locations;
}

void KwPrefPanesCenter::loadPreferencePanes(std::function<void()> completion) {
  runtime::concurrentExecutor().post([self = shared_from_this(), completion = std::move(completion)] {
    auto panes = self->scan();
    {
      runtime::MutexLock lock(self->mutex_);
      self->panes_ = std::move(panes);
    }
    // Runs after the lock is released, so the completion can call back into the centre.
    if (completion) completion();
  });
}

std::vector<std::shared_ptr<KwPrefPaneBundle>> KwPrefPanesCenter::preferencePanes() const {
  runtime::MutexLock lock(mutex_);
  return panes_;
}

void KwPrefPanesCenter::removeBundleIDFromCache(const std::string& bundleID) {
  auto matches = [&](const std::shared_ptr<KwPrefPaneBundle>& pane) {
    // `known_` can hold null slots, hence the null check. A pane without an identifier equals no
    // string and stays.
    return pane && pane->identifier() == bundleID;
  };
  runtime::MutexLock lock(mutex_);
  std::erase_if(panes_, matches);
  std::erase_if(known_, [&](const auto& entry) { return matches(entry.second); });
}

std::vector<std::shared_ptr<KwPrefPaneBundle>> KwPrefPanesCenter::firstOfEachIdentifier(
    const std::vector<std::shared_ptr<KwPrefPaneBundle>>& panes, const DuplicateHandler& duplicate) {
  std::vector<std::shared_ptr<KwPrefPaneBundle>> out;
  // The raw pointers stay valid because `panes` holds the bundles throughout the call.
  std::map<std::string, const KwPrefPaneBundle*> first;
  for (const auto& pane : panes) {
    std::optional<std::string> identifier = pane ? pane->identifier() : std::nullopt;
    if (identifier) {
      auto [it, isFirst] = first.try_emplace(*identifier, pane.get());
      if (!isFirst) {
        if (duplicate) duplicate(*pane, *it->second);
        continue;
      }
    }
    out.push_back(pane);
  }
  return out;
}

std::vector<std::shared_ptr<KwPrefPaneBundle>> KwPrefPanesCenter::scan() {
  std::vector<std::shared_ptr<KwPrefPaneBundle>> out;
  for (const std::string& location : installLocations()) {
    fs::path dir = Platform::current().paths().resolve(location);
    std::vector<fs::path> found;
    std::error_code ec;
    // A missing folder sets `ec` and skips the loop; an error midway ends it and keeps what was
    // found so far.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code dirEc;
      if (hasPaneExtension(it->path()) && fs::is_directory(it->path(), dirEc)) found.push_back(it->path());
    }
    std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
      return a.filename().string() < b.filename().string();
    });
    for (const fs::path& p : found) {
      std::shared_ptr<KwPrefPaneBundle> bundle;
      {
        runtime::MutexLock lock(mutex_);
        // Lookup and creation share one lock, so overlapping scans get the same object for a path.
        // When make() gives none, the slot stays null and the next scan tries again.
        auto& slot = known_[p.string()];
        if (!slot) slot = KwPrefPaneBundle::make(p);
        bundle = slot;
      }
      if (!bundle) continue;
      // Read now, so that a pane keeps its identifier once its files are gone (a removed
      // pane is forgotten by identifier).
      (void)bundle->identifier();
      out.push_back(std::move(bundle));
    }
  }
  return out;
}

}  // namespace platform::prefpanes
