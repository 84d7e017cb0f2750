#pragma once
// System sounds by number, as the system names them.
//
// The production service plays the freedesktop sound-theme file of the sound
// ("/usr/share/sounds/freedesktop/stereo/<name>.oga" under the platform root) with the
// sound server's player, and only where a sound server runs for this user (a PulseAudio
// or PipeWire socket in the runtime directory). It does not wait for the sound to end.
// A sound it has no name for, or cannot play, is skipped silently: a sound is never an
// error.
//
// One service per Platform (`SystemSound::shared()`); tests `provide` a
// RecordingSystemSound. Thread-safe.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/Mutex.h"

namespace platform::sound {

// Moving an item to the Trash.
inline constexpr int kMoveToTrashSound = 16;

class SystemSound {
 public:
  virtual ~SystemSound() = default;
  static SystemSound& shared();
  virtual void play(int soundID) = 0;
};

// The sound-theme name of a system sound ("trash-empty" for 16); none when it has none.
std::optional<std::string> themeSoundName(int soundID);

class ThemeSystemSound final : public SystemSound {
 public:
  void play(int soundID) override;
  // The file and the player it would use; none when it would stay silent.
  struct Plan {
    std::filesystem::path file;
    std::string player;
  };
  std::optional<Plan> plan(int soundID) const;
};

class RecordingSystemSound final : public SystemSound {
 public:
  void play(int soundID) override;
  std::vector<int> played() const;

 private:
  mutable runtime::Mutex mutex_;
  std::vector<int> played_ QX_GUARDED_BY(mutex_);
};

}  // namespace platform::sound
