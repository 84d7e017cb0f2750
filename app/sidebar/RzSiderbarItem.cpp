#include "app/sidebar/RzSiderbarItem.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "app/Shared/AppLog.h"
#include "app/Shared/PaneIdentifier.h"
#include "app/Shared/PaneIdentifiers.h"
#include "app/Shared/Utilities.h"
#include "app/sidebar/SidebarCenter.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Mutex.h"
#include "platform/system/FollowUp.h"
#include "platform/system/URL.h"
#include "platform/ui/Screen.h"

namespace mendrel {

using platform::ui::FvIcon;
using platform::ui::IconStyle;
using platform::ui::Image;

namespace {

constexpr std::string_view kFollowUpPrefix = "com.velmora.FollowUpSettings";

// A new picture of `side` points at the screen's scale with `source` drawn into all of it.
Image drawn(const Image& source, double side) {
  auto screen = platform::ui::Screen::main();
  double scale = screen ? screen->backingScaleFactor() : 1.0;
  int pixels = std::max(1, int(std::lround(side * scale)));
  Image canvas(pixels, pixels, scale);
  canvas.draw(source, 1.0);
  return canvas;
}

// The room of hit rows, carved one after another out of slabs that are kept when all
// their rows are freed: a search makes and lets go of thousands of rows at a time, and
// room the allocator handed back to the system would be faulted in again, page by page,
// by the next search; rows made side by side are written as one stream. Keeps at most
// kKeptSlabs free slabs for rows of one size; rows are made and freed on any thread.
//
// Each thread carves from a slab of its own, so threads that make rows side by side
// share no lock; the kept slabs are shared. A slab counts its rows that are not freed,
// plus one while a thread carves from it: whoever brings the count to zero keeps it.
class HitRowRooms {
 public:
  // Never destroyed: rows may still be freed while the process exits.
  static HitRowRooms& shared() {
    static HitRowRooms* rooms = new HitRowRooms();
    return *rooms;
  }

  void* take(size_t size) {
    size_t roomSize = size_.load(std::memory_order_relaxed);
    if (roomSize == 0 && size <= kLargestRoom) {
      size_t unset = 0;
      roomSize = size_.compare_exchange_strong(unset, size, std::memory_order_relaxed) ? size : unset;
    }
    if (size != roomSize) return ::operator new(size);
    Carving& carving = carving_();
    Slab* slab = carving.slab;
    if (!slab || slab->used == roomsPerSlab(size)) {
      if (slab) release(slab);
      slab = carving.slab = nextSlab();
    }
    char* room = slab->room(slab->used++, size);
    slab->live.fetch_add(1, std::memory_order_relaxed);
    if (slab->used < roomsPerSlab(size))
      for (size_t at = 0; at < size; at += 64) __builtin_prefetch(room + size + at, 1, 3);
    return room;
  }

  void give(void* room, size_t size) {
    if (size != size_.load(std::memory_order_relaxed)) {
      ::operator delete(room);
      return;
    }
    release(Slab::of(room));
  }

 private:
  static constexpr size_t kSlabBytes = 64 * 1024;
  static constexpr size_t kLargestRoom = 4096;
  // About 11 MB of rows: two results of the largest searches.
  static constexpr size_t kKeptSlabs = 180;

  // A slab's header sits at its start; slabs are aligned to their size, so a room finds
  // its slab by its address.
  struct Slab {
    size_t used = 0;               // rooms handed out since the slab was last taken; its carver's
    std::atomic<size_t> live{1};   // rooms not given back, plus one while it is carved from
    static constexpr size_t kHeader = 64;

    char* room(size_t position, size_t size) {
      return reinterpret_cast<char*>(this) + kHeader + position * size;
    }
    static Slab* of(void* room) {
      return reinterpret_cast<Slab*>(reinterpret_cast<uintptr_t>(room) & ~uintptr_t(kSlabBytes - 1));
    }
  };
  static_assert(sizeof(Slab) <= Slab::kHeader);

  // The slab a thread carves from; given up when the thread ends.
  struct Carving {
    Slab* slab = nullptr;
    ~Carving() {
      if (slab) HitRowRooms::shared().release(slab);
    }
  };
  static Carving& carving_() {
    thread_local Carving carving;
    return carving;
  }

  static size_t roomsPerSlab(size_t size) { return (kSlabBytes - Slab::kHeader) / size; }

  void release(Slab* slab) {
    if (slab->live.fetch_sub(1, std::memory_order_acq_rel) == 1) retire(slab);
  }

  Slab* nextSlab() {
    {
      platform::runtime::MutexLock lock(mutex_);
      if (!free_.empty()) {
        Slab* slab = free_.back();
        free_.pop_back();
        slab->used = 0;
        slab->live.store(1, std::memory_order_relaxed);
        return slab;
      }
    }
    return new (::operator new(kSlabBytes, std::align_val_t(kSlabBytes))) Slab();
  }

  // No room of the slab is in use and no thread carves from it.
  void retire(Slab* slab) {
    {
      platform::runtime::MutexLock lock(mutex_);
      if (free_.size() < kKeptSlabs) {
        free_.push_back(slab);
        return;
      }
    }
    slab->~Slab();
    ::operator delete(slab, std::align_val_t(kSlabBytes));
  }

  std::atomic<size_t> size_{0};
  platform::runtime::Mutex mutex_;
  std::vector<Slab*> free_ QX_GUARDED_BY(mutex_);
};

template <class T>
struct HitRowAllocator {
  using value_type = T;
  HitRowAllocator() = default;
  template <class U>
  HitRowAllocator(const HitRowAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    return static_cast<T*>(n == 1 ? HitRowRooms::shared().take(sizeof(T)) : ::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n == 1) HitRowRooms::shared().give(p, sizeof(T));
    else ::operator delete(p);
  }
  template <class U>
  bool operator==(const HitRowAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace

double velmoraIDImageSide(IconStyle style) {
  // The sidebar's account picture is larger than its icons; other styles share the icons'
  // sides, which do not depend on the row size.
  if (style == IconStyle::sidebarAdaptive) return 38;
  return platform::ui::iconSide(style, platform::ui::SidebarRowSize::medium);
}

RzSiderbarItem::RzSiderbarItem(Passkey, std::string id, std::optional<std::string> searchAnchor)
    // Most rows are not the account row: only one that could be is read as an identifier.
    : isVelmoraID(id.starts_with(kAccountPaneID) && isAccountPaneRowID(id)), searchAnchor(std::move(searchAnchor)), id(std::move(id)) {}

std::shared_ptr<RzSiderbarItem> RzSiderbarItem::make(std::string id, BundlePtr bundle,
                                                     std::optional<std::string> searchAnchor) {
  auto row = std::make_shared<RzSiderbarItem>(Passkey{}, std::move(id), std::move(searchAnchor));
  if (bundle) row->insert(std::move(bundle));
  return row;
}

std::shared_ptr<RzSiderbarItem> RzSiderbarItem::make(const QxItem& searchHit, BundlePtr bundle) {
  std::string id;
  std::optional<std::string> iconType;
  if (bundle) {
    id = searchHit.anchor
             ? PaneIdentifier::searchResult(bundle->identifier, *searchHit.anchor, searchHit.title).text()
             : bundle->identifier;
  } else {
    id = searchHit.id;
    bundle = paneOfURL(searchHit.id);
    if (!bundle) return nullptr;
    iconType = searchHit.thumbnailBundleID ? searchHit.thumbnailBundleID : searchHit.thumbnailContentType;
  }
  auto row = std::make_shared<RzSiderbarItem>(Passkey{}, std::move(id), searchHit.anchor);
  row->iconDqTypeIdentifier = std::move(iconType);
  row->_label = searchHit.title;
  row->bundle = std::move(bundle);
  return row;
}

std::shared_ptr<RzSiderbarItem> RzSiderbarItem::makeHitRow(std::string id, std::optional<std::string> anchor,
                                                           std::string title, BundlePtr bundle) {
  auto row = std::allocate_shared<RzSiderbarItem>(HitRowAllocator<RzSiderbarItem>(), Passkey{}, std::move(id),
                                                  std::move(anchor));
  row->_label = std::move(title);
  row->bundle = std::move(bundle);
  return row;
}

RzSiderbarItem::BundlePtr RzSiderbarItem::paneOfURL(std::string_view url) {
  auto path = platform::system::pathOfURL(url);
  if (!path) return nullptr;
  return sidebarCenter().registeredBundle(*path);
}

bool RzSiderbarItem::operator==(const RzSiderbarItem& other) const {
  if (isVelmoraID != other.isVelmoraID || id != other.id || searchAnchor != other.searchAnchor ||
      bundle != other.bundle)
    return false;
  // Rows of a search result carry their labels: compared in place, not copied.
  const bool sameLabel = _label && other._label ? *_label == *other._label : label() == other.label();
  if (!sameLabel) return false;
  // Without sub-labels or cached items of their own, both show the sub-label of the same
  // pane (or none): equal without reading it twice.
  if (!_subLabel && !other._subLabel && !_cachedItem && !other._cachedItem) return true;
  return subLabel() == other.subLabel();
}

std::optional<Image> RzSiderbarItem::cachedImage() const {
  return _cachedItem ? image(*_cachedItem) : std::nullopt;
}

bool RzSiderbarItem::flexibleWidth() const {
  if (_cachedItem) return _cachedItem->flexibleWidth;
  if (auto personality = std::dynamic_pointer_cast<PersonalityBundle>(bundle))
    return personality->representingItem.flexibleWidth();
  return _flexibleWidth;
}

std::string RzSiderbarItem::description() const {
  return "`" + id + "` " + _label.value_or("<no label>") + " (" + _subLabel.value_or("") +
         ") Anchor: " + optionalDescription(searchAnchor);
}

std::optional<std::string> RzSiderbarItem::personalityUUID() {
  if (!personalityUUIDComputed_) {
    personalityUUIDComputed_ = true;
    personalityUUID_ = PaneIdentifier(id).item();
  }
  return personalityUUID_;
}

std::optional<Image> RzSiderbarItem::icon() const {
  if (_icon) return _icon;
  if (bundle) {
    if (auto own = bundle->icon()) return own;
  }
  return cachedImage();
}

std::optional<Image> RzSiderbarItem::velmoraIDImage(IconStyle size) {
  const double side = velmoraIDImageSide(size);
  if (size == IconStyle::sidebarAdaptive) {
    if (_cachedVelmoraIDImage) return *_cachedVelmoraIDImage;
    if (!_image) return std::nullopt;
    _cachedVelmoraIDImage = std::make_shared<const Image>(drawn(*_image, side));
    return *_cachedVelmoraIDImage;
  }
  if (_cachedVelmoraIDImage) {
    // The kept drawing shown at another size: its pixels stay, its size in points changes.
    Image copy = _cachedVelmoraIDImage->copy();
    copy.setScale(copy.width() / side);
    return copy;
  }
  if (_image) return drawn(_image->copy(), side);
  return std::nullopt;
}

std::optional<FvIcon> RzSiderbarItem::isIcon() const {
  if (_isIcon) return _isIcon;
  if (iconDqTypeIdentifier) return FvIcon::forContentType(*iconDqTypeIdentifier);
  if (_cachedItem) {
    if (cachedImage()) return std::nullopt;
    if (_cachedItem->iconDqTypeIdentifier) return FvIcon::forContentType(*_cachedItem->iconDqTypeIdentifier);
    if (_cachedItem->bundleIdentifier) return FvIcon::forBundle(*_cachedItem->bundleIdentifier, std::nullopt);
  }
  if (_icon) return std::nullopt;
  if (bundle) return bundle->isIcon.get();
  return std::nullopt;
}

std::string RzSiderbarItem::label() const {
  if (_label) return *_label;
  if (bundle) return bundle->iconLabel.get();
  if (_cachedItem) return _cachedItem->label;
  return id;
}

std::optional<std::string> RzSiderbarItem::subLabel() const {
  if (_subLabel) return _subLabel;
  if (bundle) {
    if (auto own = bundle->iconSubLabel.get()) return own;
  }
  if (_cachedItem) return _cachedItem->subLabel;
  return std::nullopt;
}

bool RzSiderbarItem::insert(BundlePtr newBundle) {
  if (!newBundle || id != newBundle->identifier) return false;
  if (bundle) return true;
  objectWillChange.send();
  // A row whose pane was detached may still follow it; it follows only the new one.
  cancellables.cancelAll();
  bundle = newBundle;
  auto personality = std::dynamic_pointer_cast<PersonalityBundle>(newBundle);
  if (personality && id.starts_with(kFollowUpPrefix)) {
    auto& followUps = platform::system::FollowUpService::current();
    const std::string& uuid = personality->representingItem.uuid();
    followUpAction = followUps.isSingleAction(uuid);
    if (auto extension = followUps.extensionIdentifierToLoad(uuid))
      followUpDirectLoadID = followUps.followUpIdentifier(*extension);
    appLog(newBundle->identifier + " followUpAction: " + (followUpAction ? "true" : "false") +
           " followUpDirectLoadID: " + optionalDescription(followUpDirectLoadID) + " " + description());
  }
  subscribe(newBundle);
  if (personality) update(personality->representingItem);
  _cachedItem.reset();
  return true;
}

bool RzSiderbarItem::replaceBundle(BundlePtr newBundle) {
  if (!newBundle || id != newBundle->identifier) return false;
  if (bundle == newBundle) return true;
  cancellables.cancelAll();
  bundle = nullptr;
  followUpAction = false;
  followUpDirectLoadID.reset();
  return insert(std::move(newBundle));
}

void RzSiderbarItem::subscribe(const BundlePtr& pane) {
  auto& main = platform::runtime::mainExecutor();
  std::weak_ptr<RzSiderbarItem> weak = weak_from_this();
  if (auto personality = std::dynamic_pointer_cast<PersonalityBundle>(pane)) {
    cancellables.insert(personality->representingItemToPublisher.publisher().receiveOn(main).sink(
        [weak](const Settings::SidebarItem& item) {
          if (auto self = weak.lock()) self->update(item);
        }));
  }
  auto willChange = [weak](const auto&) {
    if (auto self = weak.lock()) self->objectWillChange.send();
  };
  cancellables.insert(pane->iconLabel.publisher().removeDuplicates().receiveOn(main).sink(willChange));
  cancellables.insert(pane->iconSubLabel.publisher().removeDuplicates().receiveOn(main).sink(willChange));
  cancellables.insert(pane->isDisabled.publisher().removeDuplicates().receiveOn(main).sink(willChange));
}

void RzSiderbarItem::update(const Settings::SidebarItem& from) {
  objectWillChange.send();
  _subLabel = from.subtext();
  _label = from.name();
  _icon = from.image();
  _image = from.image();
  _cachedVelmoraIDImage.reset();
  iconDqTypeIdentifier = from.iconDqTypeIdentifier();
  // The framework's items count 0 for no badge.
  badgeCount = from.badgeCount() != 0 ? std::optional<int64_t>(from.badgeCount()) : std::nullopt;
}

}  // namespace mendrel
