#pragma once
// Icon handles of the icon service. A handle names what an icon stands for (a content
// type, a bundle or an image the caller already has) and loads the picture only when
// asked, at the size asked for.
//
// Where pictures come from:
// - a content type "T": the themed icon file "/System/Library/Icons/T.png" under the
//   platform root;
// - a bundle: the image file the bundle names for its icon (found by the bundle, inside
//   it); without one, the themed icon named after the bundle identifier
//   ("/System/Library/Icons/<identifier>.png"), as icon themes name applications;
// - an image: that image.
// When a content type or bundle has no readable picture, the generic icon
// "/System/Library/Icons/generic.png" stands in; when that is missing too, loading gives
// none. A content type that is not one plain file name (it holds "/", ".." or NUL) has
// no themed file of its own.
//
// A plain value: copies are cheap (an image is shared, never changed) and may be used
// from any thread. Loading reads files at every call and keeps nothing.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/Image.h"

namespace platform::ui {

inline constexpr const char* kIconsDirectory = "/System/Library/Icons";
inline constexpr const char* kGenericIconName = "generic";

class Icon {
 public:
  enum class Kind { ContentType, Bundle, Image };

  static Icon forContentType(std::string contentType);
  // `iconFile`: the bundle's icon image, already resolved inside the bundle; none when
  // the bundle names none or is known only by its identifier.
  static Icon forBundle(std::string bundleIdentifier, std::optional<std::filesystem::path> iconFile);
  static Icon forImage(Image image);

  Kind kind() const { return kind_; }
  // The content type or bundle identifier; empty for an image.
  const std::string& identifier() const { return identifier_; }
  // A bundle's icon file, when it names one.
  const std::optional<std::filesystem::path>& file() const { return file_; }

  // The picture fitted into a transparent `pixels` × `pixels` square (aspect kept,
  // centred); none for a size below 1 or when there is no picture at all.
  std::optional<Image> load(int pixels) const;

  // "Icon(contentType: T)", "Icon(bundle: B)" or "Icon(image W×H)".
  std::string description() const;

  bool operator==(const Icon& other) const;

 private:
  Icon(Kind kind, std::string identifier) : kind_(kind), identifier_(std::move(identifier)) {}

  Kind kind_;
  std::string identifier_;
  std::optional<std::filesystem::path> file_;
  std::shared_ptr<const Image> image_;
};

// The icon service's name for its icon handle.
using FvIcon = Icon;

}  // namespace platform::ui
