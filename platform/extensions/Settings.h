#pragma once
// The settings-extension framework.
//
// Discovery: the extension record and its attributes (SettingsExtension), search items,
// sidebar items and availability answers. Extensions are found through the registry
// (ExtensionRegistry.h) at `SettingsExtension::UIExtensionPointIdentifier`.
//
// Hosting: the per-extension service (SettingsService.h: availability, sidebar items and
// sections, URL forwarding, and the provider callbacks), the host view controller with
// its initialization parameters, host views and accessory views (HostingTypes.h), the
// host protocols (HostProtocols.h), navigation tokens and paths and titlebar
// configurations (NavigationTypes.h), and the seam to what runs an extension
// (HostingBackend.h). The protocol spoken with an extension is described in README.md.

#include "platform/extensions/AvailabilityType.h"
#include "platform/extensions/ExtensionRegistry.h"
#include "platform/extensions/HostProtocols.h"
#include "platform/extensions/HostingBackend.h"
#include "platform/extensions/HostingTypes.h"
#include "platform/extensions/NavigationTypes.h"
#include "platform/extensions/SettingsExtension.h"
#include "platform/extensions/SettingsSearchItem.h"
#include "platform/extensions/SettingsService.h"
#include "platform/extensions/SidebarItem.h"
