/*
 * Presents one sidebar item of a hosted extension as a pane entry of its own. State flows from the
 * host to the entry: subscriptions copy the host's titles, disabled flag and pushed state on the
 * main executor, while `update` takes label, subtext and icon from the sidebar item. Commands flow
 * the other way, as instantiate, apply and popNavigationStack are handed to the host. Entries of
 * one host therefore share its pane and differ by the item's UUID.
 */
#include "app/Shared/QxIndexer.h"
#include "app/Shared/PaneIdentifier.h"
#include "app/panes/OpenBundleArguments.h"
#include "app/panes/PaneServices.h"
#include "app/panes/RzBundle.h"
#include "platform/extensions/SettingsSearchItem.h"
#include "platform/runtime/Executor.h"
#include "platform/system/Locale.h"

namespace mendrel {

namespace {

// The picture size of a row icon taken from the item's content type.
constexpr int kIconPixels = 64;

}  // namespace

// Subscribing needs shared_from_this, which works only once a shared_ptr owns the entry, so it
// can't be done in the constructor. The closing update gets the entry's own item, which changes
// nothing in it but fills the labels and the icon.
std::shared_ptr<PersonalityBundle> PersonalityBundle::make(std::shared_ptr<RzExtensionBundle> hostBundle,
                                                           Settings::SidebarItem representingItem) {
  auto entry = std::make_shared<PersonalityBundle>(Passkey{}, std::move(hostBundle), representingItem);
  entry->subscribeToHost();
  entry->update(entry->representingItem);
  return entry;
}

// The base class is initialised first and reads `host->identifier`, so the move into hostBundle
// comes after the last use of `host`. For host "com.example.home" and item "U1" the identifier is
// "com.example.home*U1".
PersonalityBundle::PersonalityBundle(Passkey, std::shared_ptr<RzExtensionBundle> host,
                                     Settings::SidebarItem item)
    : SettingsBundle(PaneIdentifier::personality(host->identifier, item.uuid()).text(), host->identifier,
                     ProvidesSidebarItems::no),
      hostBundle(std::move(host)),
      representingItem(std::move(item)) {}

PersonalityBundle::~PersonalityBundle() { cancellables.cancelAll(); }

void PersonalityBundle::subscribeToHost() {
  auto& main = platform::runtime::mainExecutor();
  // The entry owns these subscriptions through `cancellables`; a strong capture would form a cycle
  // and the entry would never be destroyed.
  std::weak_ptr<PersonalityBundle> weak = std::static_pointer_cast<PersonalityBundle>(shared_from_this());
  RzExtensionBundle& host = *hostBundle;

  cancellables.insert(host.titlebarConfiguration.publisher().receiveOn(main).sink(
      [weak](const std::optional<Settings::TitlebarConfiguration>& config) {
        auto self = weak.lock();
        if (!self) return;
        self->navigationSubTitle.set(config ? RzExtensionBundle::HostDelegate::subtitleText(*config)
                                            : std::nullopt);
        // A configuration without a title leaves the current one alone, whereas the subtitle above
        // is overwritten each time, and cleared when there is no configuration.
        if (config && config->title) self->navigationTitle.set(*config->title);
      }));
  cancellables.insert(host.isDisabled.publisher().receiveOn(main).sink([weak](bool value) {
    if (auto self = weak.lock()) self->isDisabled.set(value);
  }));
  cancellables.insert(host.hasPushedContent.publisher().receiveOn(main).sink([weak](bool value) {
    auto self = weak.lock();
    if (!self) return;
    self->hasPushedContent.set(value);
    // Reports this entry, not the host, and only after the new value is set, so listeners read the
    // current state.
    paneServices().navigationStackDidChange(self);
  }));
  // The host's title at the time of subscribing is not the personality's.
  cancellables.insert(
      host.navigationTitle.publisher().dropFirst().receiveOn(main).sink([weak](const std::string& v) {
        if (auto self = weak.lock()) self->navigationTitle.set(v);
      }));
  cancellables.insert(host.navigationTitlePrimary.publisher().receiveOn(main).sink(
      [weak](const std::optional<std::string>& v) {
        if (auto self = weak.lock()) self->navigationTitlePrimary.set(v);
      }));
  cancellables.insert(host.navigationSubTitle.publisher().receiveOn(main).sink(
      [weak](const std::optional<platform::ui::StyledText>& v) {
        // The titlebar configuration writes the same property, so whichever was delivered last
        // wins.
        if (auto self = weak.lock()) self->navigationSubTitle.set(v);
      }));
  cancellables.insert(host.navigationSubtitleAttributed.publisher().receiveOn(main).sink(
      [weak](const std::optional<platform::ui::StyledText>& v) {
        if (auto self = weak.lock()) self->navigationSubtitleAttributed.set(v);
      }));
}

void PersonalityBundle::update(const Settings::SidebarItem& item) {
  // Sent before anything changes, so observers can still see the old values.
  objectWillChange.send();
  // Even for an equal item the rest runs, so labels that the host's titles had replaced go back to
  // the item's name.
  if (!(item == representingItem)) representingItem = item;
  std::string label = representingItem.name().value_or("");
  iconLabel.set(label);
  navigationTitle.set(label);
  iconSubLabel.set(representingItem.subtext());
  // An item without a content type keeps the icon set earlier.
  if (!representingItem.iconTypeIdentifier().empty())
    isIcon.set(platform::ui::Icon::forContentType(representingItem.iconTypeIdentifier()));
  representingItemToPublisher.send(representingItem);
  paneServices().sidebarRowsMayHaveChanged();
}

std::optional<platform::ui::Image> PersonalityBundle::icon() const {
  auto icon = representingItem.icon();
  if (!icon) return std::nullopt;
  return icon->load(kIconPixels);
}

void PersonalityBundle::instantiate(std::shared_ptr<OpenBundleArguments> arguments, Completion completion) {
  // The UUID travels in the record, so a null argument needs one made for it. A record passed in
  // is changed in place, which its other holders see.
  if (!arguments) arguments = std::make_shared<OpenBundleArguments>();
  arguments->personality = representingItem.uuid();
  hostBundle->instantiate(arguments, std::move(completion));
}

void PersonalityBundle::popNavigationStack() { hostBundle->popNavigationStack(); }

// Unlike instantiate, this does not write the personality into the record.
void PersonalityBundle::apply(std::shared_ptr<OpenBundleArguments> arguments, Reveal reveal) {
  hostBundle->apply(std::move(arguments), reveal);
}

std::string PersonalityBundle::description() const { return "<PersonalityBundle: " + identifier + ">"; }

// The unique identifier includes the UUID, as in "com.example.home*U1*title", while the domain
// "com.example.home.title" is the same for all items of one host.
std::shared_ptr<platform::search::QxSearchableItem> PersonalityBundle::searchableItem() const {
  auto item = Settings::SettingsSearchItem::make(
      navigationTitle.get(), platform::system::currentLocaleIdentifier(), id, std::vector<std::string>{""});
  return QxIndexer::searchableItem(item, hostBundle->id + "*" + representingItem.uuid() + "*title",
                                   hostBundle->id + ".title", QxIndexer::EmbeddedTitle::no);
}

}  // namespace mendrel
