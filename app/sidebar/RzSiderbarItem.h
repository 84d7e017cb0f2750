#pragma once
// One row of the sidebar: a pane, one sidebar item that an extension provides (a
// personality row), a pane shown from the sidebar cache before it has been discovered,
// or a search result. Rows are shared objects made with `make` (std::shared_ptr), and
// used on the main thread only.
//
// Presentation values are computed on demand from a fixed order of sources (explicit
// values, the pane bundle, the cached appearance, the identifier), so a row without its
// pane shows its cached look and the same row shows the live pane as soon as it adopts
// it:
//   label          _label; the bundle's iconLabel; the cached label; id
//   subLabel       _subLabel; the bundle's iconSubLabel; the cached sub-label; none
//   icon           _icon; the bundle's icon; the cached icon data's picture; none
//   isIcon         _isIcon; the icon of iconDqTypeIdentifier; with a cached item: none
//                  when its data is a picture, else the icon of its content type, else
//                  of its bundle identifier; none when _icon is set; the bundle's isIcon
//   flexibleWidth  the cached item's; a personality bundle's item's; _flexibleWidth
//
// `insert(bundle:)` adopts a pane of the row's identifier once: it drops the cached
// item and follows the pane's label, sub-label and disabled state (and a personality
// pane's items), delivered on the main queue, each change announced through
// objectWillChange. Those subscriptions hold the row weakly and end with it, when
// `replaceBundle` puts another pane in, or when a row whose bundle was set to none
// adopts a pane again. A bundle assigned directly to `bundle` makes no subscriptions and
// keeps the cached item.
//
// Identity: `id`; the hash is the hash of `id`. Two rows are equal when isVelmoraID,
// label, sub-label, id, searchAnchor and the pane bundle (the same object, or both
// none) are.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/Shared/CachedSidebarItem.h"
#include "app/Shared/QxIndexer.h"
#include "app/panes/RzBundle.h"
#include "app/sidebar/OutOfLine.h"
#include "platform/observe/Cancellable.h"
#include "platform/observe/ObservableObject.h"
#include "platform/ui/Icon.h"
#include "platform/ui/IconView.h"
#include "platform/ui/Image.h"

namespace mendrel {

class RzSiderbarItem : public platform::observe::ObservableObject,
                       public std::enable_shared_from_this<RzSiderbarItem> {
  struct Passkey {};

 public:
  using BundlePtr = std::shared_ptr<SettingsBundle>;

  // init(id:bundle:searchAnchor:): a bundle of another identifier is not attached.
  static std::shared_ptr<RzSiderbarItem> make(std::string id, BundlePtr bundle = nullptr,
                                              std::optional<std::string> searchAnchor = std::nullopt);
  // init(searchHit:bundle:): none without a bundle when the hit's identifier is no URL
  // whose path names a registered pane.
  static std::shared_ptr<RzSiderbarItem> make(const QxItem& searchHit, BundlePtr bundle);
  // The row init(searchHit:bundle:) makes with a bundle given, from the id it gives such a
  // row (the bundle's identifier, or with an anchor the identifier, "&", the anchor, "&"
  // and the title), the hit's anchor and its title.
  static std::shared_ptr<RzSiderbarItem> makeHitRow(std::string id, std::optional<std::string> anchor,
                                                    std::string title, BundlePtr bundle);
  // The pane a hit row without a bundle shows: the one registered under the path of its
  // id, a URL; none when the id is no URL or nothing is registered there. Main thread.
  static BundlePtr paneOfURL(std::string_view url);

  RzSiderbarItem(Passkey, std::string id, std::optional<std::string> searchAnchor);
  ~RzSiderbarItem() override = default;

  // The top-level account pane: id begins with the account pane's (kAccountPaneID)
  // and holds no ":".
  const bool isVelmoraID;
  // The fields that few rows hold are kept out of line: a search makes thousands of rows.
  OutOfLine<platform::ui::FvIcon> _isIcon;
  OutOfLine<platform::ui::Image> _icon;
  OutOfLine<platform::ui::Image> _image;
  // The account picture drawn at 38 × 38 points, kept until the next update(from:).
  std::shared_ptr<const platform::ui::Image> _cachedVelmoraIDImage;
  std::optional<std::string> _label;
  OutOfLine<std::string> _subLabel;
  OutOfLine<CachedSidebarItem> _cachedItem;
  bool _flexibleWidth = false;
  std::optional<int64_t> badgeCount;
  OutOfLine<std::string> iconDqTypeIdentifier;
  bool followUpAction = false;
  OutOfLine<std::string> followUpDirectLoadID;
  bool fixedOrder = true;
  platform::observe::CancellableBag cancellables;
  const std::optional<std::string> searchAnchor;
  const std::string id;
  BundlePtr bundle;

  virtual bool flexibleWidth() const;
  // "`<id>` <_label or <no label>> (<_subLabel or "">) Anchor: <searchAnchor or nil>"
  virtual std::string description() const;
  // The text between the first and second "*" of id (or to its end); none without "*".
  // Worked out once.
  virtual std::optional<std::string> personalityUUID();
  virtual std::optional<platform::ui::Image> icon() const;
  // The account picture at the style's side: the kept drawing for sidebarAdaptive
  // (drawn from _image on first use), a resized copy of it for other styles (or a
  // fresh, unkept drawing when there is none); none without either.
  virtual std::optional<platform::ui::Image> velmoraIDImage(platform::ui::IconStyle size);
  virtual std::optional<platform::ui::FvIcon> isIcon() const;
  virtual std::string label() const;
  virtual std::optional<std::string> subLabel() const;
  // False for a bundle of another identifier; true otherwise, also when a bundle is held
  // already (which stays).
  virtual bool insert(BundlePtr bundle);
  // Puts another pane of the row's identifier in place of the row's pane: the row stops
  // following the old one and adopts the new one as insert(bundle:) adopts a first pane
  // (the cached item goes). False for a bundle of another identifier; true without a
  // change for the pane the row holds.
  virtual bool replaceBundle(BundlePtr bundle);
  virtual void update(const Settings::SidebarItem& from);

  size_t hash() const { return std::hash<std::string>()(id); }
  bool operator==(const RzSiderbarItem& other) const;

 private:
  std::optional<platform::ui::Image> cachedImage() const;
  void subscribe(const BundlePtr& bundle);

  bool personalityUUIDComputed_ = false;
  OutOfLine<std::string> personalityUUID_;
};

// The side of the account picture's square, in points, for each style.
double velmoraIDImageSide(platform::ui::IconStyle style);

}  // namespace mendrel
